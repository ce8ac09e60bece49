// The handler of each command that hosts the library's exports; arguments
// are already checked against the command's CommandDefinition (counts and
// option names), values are not.
#pragma once

#include "cli/command_context.h"

namespace ktvhd_tool {

int RunCreate(const CommandContext& context);
int RunLink(const CommandContext& context);
int RunReadLink(const CommandContext& context);
int RunResolve(const CommandContext& context);
int RunInfo(const CommandContext& context);
int RunAttach(const CommandContext& context);
int RunDetach(const CommandContext& context);
int RunList(const CommandContext& context);
int RunIsVhdDevice(const CommandContext& context);
int RunMerge(const CommandContext& context);
int RunCompact(const CommandContext& context);
int RunSetParent(const CommandContext& context);
int RunSetId(const CommandContext& context);
int RunDemo(const CommandContext& context);

}  // namespace ktvhd_tool
