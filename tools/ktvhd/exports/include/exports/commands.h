// The commands that host the library's exports: each one's table entry
// (for command_table.cc) and handler, which lie together in this room.
// Arguments reach a handler checked against its CommandDefinition (counts
// and option names); their values are not.
#pragma once

#include "cli/command_context.h"

namespace ktvhd_tool {

CommandDefinition CreateCommand();
CommandDefinition LinkCommand();
CommandDefinition ReadLinkCommand();
CommandDefinition ResolveCommand();
CommandDefinition InfoCommand();
CommandDefinition AttachCommand();
CommandDefinition DetachCommand();
CommandDefinition ListCommand();
CommandDefinition IsVhdDeviceCommand();
CommandDefinition MergeCommand();
CommandDefinition CompactCommand();
CommandDefinition SetParentCommand();
CommandDefinition SetIdCommand();
CommandDefinition DemoCommand();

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
