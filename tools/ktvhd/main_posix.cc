// The POSIX entry point: arguments arrive as the shell's bytes, which we
// take to be UTF-8 (the library's text is checked as it is converted).
#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ktvhd_tool::RunTool(args);
}
