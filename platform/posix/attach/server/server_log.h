// The server's own lines on standard error, each prefixed with the program
// and its pid, so a line from one of several servers names the one it came
// from.
#pragma once

namespace attach {

void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace attach
