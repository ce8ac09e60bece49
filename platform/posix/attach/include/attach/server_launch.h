// Starting the server program and waiting for its report.
//
// The server runs as root, so the program file is opened once and only that
// open file is ever run: the checks look at the opened file and every folder
// above it, and the exec goes through the descriptor (fexecve), so nothing
// renamed, swapped or linked into place after the check can run instead.
#pragma once

#include <string>
#include <vector>

#include "attach/server_protocol.h"
#include "base/unique_fd.h"
#include "win32/types.h"

namespace attach {

// Opens the program at path for running, following no symbolic link on the
// way, and keeps it only if nobody but root could have put it there: the
// file is a regular, executable file owned by root, and it and every folder
// above it are owned by root and writable by neither group nor others.
// ERROR_NOT_SUPPORTED for anything else (a missing file included).
DWORD OpenServerProgram(const std::string& path, base::UniqueFd* program);

// The server installed with this library, opened as OpenServerProgram does:
// the one next to the shared library that holds this code (the build tree
// and bundled installs), else the one in the install tree's libexec folder.
// PATH and the environment play no part. ERROR_NOT_SUPPORTED when neither
// passes.
DWORD OpenInstalledServer(base::UniqueFd* program);

struct Launch {
  int program_fd = -1;  // from OpenServerProgram
  ServerOptions options;
  int lock_fd = -1;            // the state directory's lock, held
  int lease_fd = -1;           // read end of the lease pipe, or -1 (permanent)
  std::vector<int> level_fds;  // the disk's own file first
};

// Runs the program in a session of its own and waits for its report: 0 with
// *device set once the device is ready, else the error it reported (the
// server has cleared the state directory by then). ERROR_GEN_FAILURE when
// it ended without a word, ERROR_TIMEOUT when it took too long.
DWORD LaunchServer(const Launch& launch, std::string* device);

}  // namespace attach
