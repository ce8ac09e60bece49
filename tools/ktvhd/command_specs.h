// What each command accepts and what its help says. The --help screens and
// docs/ktvhd.md are both rendered from these records, and the argument
// parser accepts exactly the options listed here.
#pragma once

#include <string_view>
#include <vector>

namespace ktvhd_tool {

struct PositionalSpec {
  const char* name;
  bool optional;
  const char* help;
};

struct OptionSpec {
  const char* name;        // "--size"
  const char* value_name;  // "MB"; null for a switch
  const char* help;
};

struct CommandSpec {
  const char* name;
  std::vector<const char*> usages;  // each follows "ktvhd NAME "
  const char* summary;              // one line, no full stop
  std::vector<const char*> description;  // paragraphs
  std::vector<PositionalSpec> positionals;
  std::vector<OptionSpec> options;  // besides --json and --help, which all take
  std::vector<const char*> examples;
  std::vector<const char*> json_fields;  // what --json prints, one line each
};

const std::vector<CommandSpec>& AllCommands();
const CommandSpec* FindCommand(std::string_view name);

// Texts shared by the overview, every command's help and the manual.
extern const char* const kToolTitle;
extern const std::vector<const char*> kOverview;
extern const char* const kDiagnosticsNote;
extern const char* const kExitStatusNote;
extern const char* const kJsonNote;
extern const char* const kColourNote;
extern const char* const kErrorMessageNote;

}  // namespace ktvhd_tool
