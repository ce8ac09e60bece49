// The Windows entry point: arguments arrive as wide text, which the tool
// takes as UTF-8 like everything else; the console is told to show UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "host/wide_text.h"
#include "tool.h"

int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(ktvhd_tool::WideToUtf8(argv[i]));
  return ktvhd_tool::RunTool(args);
}
