// A command's record in the table: its handler, what it accepts and what
// its help says. The --help screens, docs/ktvhd.md and the dispatcher all read
// these records, and the argument parser accepts exactly the options listed
// here.
#pragma once

#include <string_view>
#include <vector>

namespace ktvhd_tool {

struct CommandContext;
using CommandHandler = int (*)(const CommandContext& context);

// What the shell completion offers for an argument or an option's value.
enum class Completes {
  kNothing,  // free text: a size, a number, an identifier
  kFile,     // any file name
  kFolder,   // folder names
  kDisk,     // "*.vhd" and "*.ktl" files (and folders) first, any file where none match
  kCommand,  // a ktvhd command's name
  kChoices,  // the words of the value name, "dynamic|fixed"
};

struct PositionalDefinition {
  const char* name;
  bool optional;
  const char* help;
  Completes completes = Completes::kFile;
};

struct OptionDefinition {
  const char* name;        // "--size"
  const char* value_name;  // "MB"; null for a switch
  const char* help;
  const char* short_name = nullptr;           // "-p", the same option in one letter
  Completes completes = Completes::kNothing;  // for its value
};

struct CommandDefinition {
  const char* name;
  CommandHandler handler;
  std::vector<const char*> usages;       // each follows "ktvhd NAME "
  const char* summary;                   // one line, no full stop
  std::vector<const char*> description;  // paragraphs
  std::vector<PositionalDefinition> positionals;
  std::vector<OptionDefinition> options;  // besides --json and --help, which all take
  std::vector<const char*> examples;
  std::vector<const char*> json_fields;  // what --json prints, one line each
  // The command's own exit statuses, where they say more than the shared
  // ones (kExitStatusNote); null otherwise.
  const char* exit_status = nullptr;
  // The rules the manual gives a section of its own after the commands
  // ("Repair rules"), one paragraph each; none for most commands.
  std::vector<const char*> rules = {};
};

// The table, in the order the overview lists it. The program supplies it
// (command_table.cc, beside main), from each room's definitions: the
// renderers here read it, and each room's commands lie in that room.
const std::vector<CommandDefinition>& AllCommands();
const CommandDefinition* FindCommand(std::string_view name);

// Texts shared by the overview, every command's help and the manual.
extern const char* const kToolTitle;
extern const std::vector<const char*> kOverview;
extern const char* const kDiagnosticsNote;
extern const char* const kExitStatusNote;
extern const char* const kJsonNote;
extern const char* const kColourNote;
extern const char* const kErrorMessageNote;

// What several commands take (shared_texts.cc): -p, --progress and what
// its lines look like; -U, --force-share.
extern const OptionDefinition kProgressOption;
extern const char* const kProgressNote;
extern const OptionDefinition kForceShareOption;

}  // namespace ktvhd_tool
