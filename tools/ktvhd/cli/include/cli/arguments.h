// A command's arguments, checked against its CommandDefinition.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/command_definitions.h"

namespace ktvhd_tool {

struct ParsedArguments {
  std::vector<std::string> positionals;
  std::map<std::string, std::string> values;  // options that take a value
  std::set<std::string> switches;             // options that do not
  bool json = false;
  bool help = false;
  bool quiet = false;    // hide the library's diagnostic lines
  bool verbose = false;  // show them even when the command succeeds

  bool Has(const std::string& option) const {
    return switches.count(option) != 0 || values.count(option) != 0;
  }
  // Null when the option was not given.
  const std::string* Value(const std::string& option) const {
    auto found = values.find(option);
    return found == values.end() ? nullptr : &found->second;
  }
};

// Accepts "--name value", "--name=value", switches, "-h"/"--help",
// "--quiet"/"-q", "--verbose", "--json" (or "--output=json", as qemu-img
// spells it) where the command reports something, and "--" before
// arguments that begin with a dash. False with a message in *error for bad
// usage; --help anywhere wins over every other complaint.
bool ParseArguments(const CommandDefinition& definition, const std::vector<std::string>& args,
                    ParsedArguments* parsed, std::string* error);

// Whether arg is one of the options every command takes (--json, --output,
// --quiet, -q, --verbose), which may also come before the command's name.
// An --output or a --json that takes its value from the next argument
// (takes_next) has it there.
bool IsGlobalOption(const std::string& arg, bool* takes_next);

// Decimal digits only, first..last inclusive; false for anything else.
bool ParseUnsigned(const std::string& text, unsigned long long first, unsigned long long last,
                   unsigned long long* value);

}  // namespace ktvhd_tool
