// Runs the ktvhd binary as a user would: a separate process with its own
// arguments, working folder and environment, and collects its exit status
// and both output streams.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ktvhd_cli_test {

struct ToolRun {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;  // with a terminal, both streams arrive in out
  // The most memory the process held at once (getrusage's ru_maxrss).
  long max_resident_kib = 0;
};

struct ToolOptions {
  std::string folder;  // working folder; empty: the test's own
  std::vector<std::pair<std::string, std::string>> environment;  // set or override
  std::vector<std::string> unset;                                // removed
  bool terminal = false;  // stdout and stderr on a pseudo-terminal
  // Run through this program and its arguments first, for example setpriv
  // to drop root.
  std::vector<std::string> launcher;
};

ToolRun RunKtvhd(const std::vector<std::string>& args, const ToolOptions& options = {});

// The last line of text, without its newline.
std::string LastLine(const std::string& text);

}  // namespace ktvhd_cli_test
