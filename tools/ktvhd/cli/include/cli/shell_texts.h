// The manual page (roff, for man(1)) and the bash completion script, both
// written from the command definitions, as the --help screens and
// docs/ktvhd.md are.
#pragma once

#include <string>

namespace ktvhd_tool {

std::string ManualPage(const char* version);  // ktvhd help --man
std::string BashCompletion();                 // ktvhd help --completion

}  // namespace ktvhd_tool
