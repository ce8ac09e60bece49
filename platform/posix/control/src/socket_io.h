// The channel's socket calls, shared by the server and the client.
#pragma once

#include <string>

#include "control/protocol.h"
#include "base/unique_fd.h"

namespace control {

// The whole of text, or false (the peer hung up, or a failure). Never
// raises SIGPIPE.
bool WriteAll(int fd, const std::string& text);

// The next line from fd, waiting at most timeout_ms in all (-1: for ever)
// and giving up when stop_fd (if not -1) becomes readable. False at the
// end of the stream, on a failure, a timeout, or a line too long.
bool ReadLine(int fd, int stop_fd, int timeout_ms, LineSplitter* lines, std::string* line);

// Whether a server accepts connections on the socket at path now.
bool SocketAccepts(const std::string& path);

// A connected stream socket, or an invalid one with errno set. With
// timeout_ms (not -1), a server whose queue of connections is full is
// waited for that long at most (then errno is EAGAIN), and so is each
// later send on the socket.
base::UniqueFd ConnectTo(const std::string& path, int timeout_ms = -1);

}  // namespace control
