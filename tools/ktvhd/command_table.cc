// The command table: every room's commands in the order the overview, the
// manual and the completion list them. Each definition lies beside its
// handler, in its room.
#include "cli/command_definitions.h"
#include "exports/commands.h"
#include "serve/serve_command.h"
#include "tool.h"
#include "toolkit/toolkit_commands.h"

namespace ktvhd_tool {

const std::vector<CommandDefinition>& AllCommands() {
  static const std::vector<CommandDefinition> commands = {
      CreateCommand(),
      LinkCommand(),
      ReadLinkCommand(),
      ResolveCommand(),
      InfoCommand(),
      AttachCommand(),
      DetachCommand(),
      ListCommand(),
      IsVhdDeviceCommand(),
      MergeCommand(),
      CompactCommand(),
      SetParentCommand(),
      SetIdCommand(),
      ServeCommand(),
      MapCommand(),
      CheckCommand(),
      RepairCommand(),
      ConvertCommand(),
      ResizeCommand(),
      DemoCommand(),
      HelpCommand(),
  };
  return commands;
}

const CommandDefinition* FindCommand(std::string_view name) {
  for (const CommandDefinition& command : AllCommands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace ktvhd_tool
