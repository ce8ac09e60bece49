// The toolkit commands, which work on the files through the VHD engine
// rather than through the library's exports: map, check.
#pragma once

#include "command_context.h"

namespace ktvhd_tool {

int RunMap(const CommandContext& context);
int RunCheck(const CommandContext& context);

}  // namespace ktvhd_tool
