// The help screens and the Markdown manual, rendered from the command
// records (command_definitions.h) and the error table (error_meanings.h).
#pragma once

#include <string>

#include "cli/command_definitions.h"

namespace ktvhd_tool {

std::string OverviewHelp();                                    // ktvhd --help
std::string CommandHelp(const CommandDefinition& definition);  // ktvhd COMMAND --help
std::string UsageLines(const CommandDefinition& definition);   // its "Usage:" lines only
std::string ManualMarkdown();                                  // docs/ktvhd.md

// How the help, the manual and the shell texts spell a command's usage,
// "ktvhd NAME USAGE [--json]" (a usage may be empty), and an option,
// "-p, --progress" or "--block-size SIZE".
std::string UsageLine(const CommandDefinition& definition, const std::string& usage);
std::string OptionLabel(const OptionDefinition& option);

}  // namespace ktvhd_tool
