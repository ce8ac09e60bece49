// The whole command line: picks the command, checks its arguments, runs it
// and gives the exit status (0 success, 1 failed, 2 bad usage).
#pragma once

#include <string>
#include <vector>

namespace ktvhd_tool {

// args excludes the program name; every argument is UTF-8.
int RunTool(const std::vector<std::string>& args);

// help: the overview, a command's help, or the whole manual as Markdown,
// roff or a bash completion script.
struct CommandDefinition;
CommandDefinition HelpCommand();

}  // namespace ktvhd_tool
