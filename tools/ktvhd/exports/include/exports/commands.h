// The commands that host the library's exports, as the command table
// (command_table.cc) takes them: each entry names its handler, which lies
// beside it and is reached only through it, with its arguments checked
// against the entry (counts and option names; their values are not).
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

}  // namespace ktvhd_tool
