#include "cli/arguments.h"

namespace ktvhd_tool {
namespace {

const OptionDefinition* FindOption(const CommandDefinition& definition, const std::string& name) {
  for (const OptionDefinition& option : definition.options) {
    if (name == option.name || (option.short_name != nullptr && name == option.short_name)) {
      return &option;
    }
  }
  return nullptr;
}

std::string PositionalNames(const CommandDefinition& definition, size_t from) {
  std::string names;
  for (size_t i = from; i < definition.positionals.size(); ++i) {
    if (definition.positionals[i].optional) break;
    if (!names.empty()) names += " and ";
    names += definition.positionals[i].name;
  }
  return names;
}

}  // namespace

bool ParseArguments(const CommandDefinition& definition, const std::vector<std::string>& args,
                    ParsedArguments* parsed, std::string* error) {
  *parsed = ParsedArguments();
  std::string first_error;
  auto complain = [&first_error](const std::string& message) {
    if (first_error.empty()) first_error = message;
  };
  // An option's value follows its '=' or is the next argument (which
  // *i then steps over); without either the option is complained about.
  auto take_value = [&args, &complain](const std::string& arg, size_t equals,
                                       const std::string& name, const std::string& value_name,
                                       size_t* i, std::string* value) {
    if (equals != std::string::npos) {
      *value = arg.substr(equals + 1);
    } else if (*i + 1 < args.size()) {
      *value = args[++*i];
    } else {
      complain(name + " needs a value (" + value_name + ")");
      return false;
    }
    return true;
  };
  const bool takes_json = !definition.json_fields.empty();
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A dash and a digit begin a number ("resize DISK -1G"), never an
    // option.
    const bool negative_number = arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (options_ended || arg.size() < 2 || arg[0] != '-' || negative_number) {
      parsed->positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      parsed->help = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name == "--json" && takes_json) {
      if (equals != std::string::npos) complain("--json takes no value");
      parsed->json = true;
      continue;
    }
    if (name == "--output" && takes_json) {
      std::string value;
      if (!take_value(arg, equals, name, "json or human", &i, &value)) continue;
      if (value == "json") {
        parsed->json = true;
      } else if (value != "human") {
        complain("--output takes json or human, not \"" + value + "\"");
      }
      continue;
    }
    if (name == "--quiet" || name == "-q") {
      if (equals != std::string::npos) complain(name + " takes no value");
      parsed->quiet = true;
      continue;
    }
    if (name == "--verbose") {
      if (equals != std::string::npos) complain("--verbose takes no value");
      parsed->verbose = true;
      continue;
    }
    const OptionDefinition* option = FindOption(definition, name);
    if (option == nullptr) {
      complain("unknown option " + name);
      continue;
    }
    // A one-letter name counts as the option's full name.
    if (parsed->Has(option->name)) complain(std::string(option->name) + " is given twice");
    if (option->value_name == nullptr) {
      if (equals != std::string::npos) complain(name + " takes no value");
      parsed->switches.insert(option->name);
      continue;
    }
    std::string value;
    if (!take_value(arg, equals, name, option->value_name, &i, &value)) continue;
    parsed->values[option->name] = value;
  }
  size_t required = 0;
  for (const PositionalDefinition& positional : definition.positionals) {
    if (!positional.optional) ++required;
  }
  if (parsed->positionals.size() < required) {
    complain("missing " + PositionalNames(definition, parsed->positionals.size()));
  } else if (parsed->positionals.size() > definition.positionals.size()) {
    complain("unexpected argument '" + parsed->positionals[definition.positionals.size()] + "'");
  }
  for (const std::string& positional : parsed->positionals) {
    if (positional.empty()) complain("an argument is empty");
  }
  if (parsed->help) return true;
  *error = first_error;
  return first_error.empty();
}

bool IsGlobalOption(const std::string& arg, bool* takes_next) {
  *takes_next = arg == "--output";
  return arg == "--json" || arg == "--quiet" || arg == "-q" || arg == "--verbose" ||
         arg == "--output" || arg.rfind("--output=", 0) == 0;
}

bool ParseUnsigned(const std::string& text, unsigned long long first, unsigned long long last,
                   unsigned long long* value) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned long long digit = static_cast<unsigned long long>(c - '0');
    if (result > (~0ull - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (result < first || result > last) return false;
  *value = result;
  return true;
}

}  // namespace ktvhd_tool
