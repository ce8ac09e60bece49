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

// One pass over a command's arguments into parsed. Every complaint is
// noted; the first is the one reported.
class ArgumentReader {
 public:
  ArgumentReader(const CommandDefinition& definition, const std::vector<std::string>& args,
                 ParsedArguments* parsed)
      : definition_(definition), args_(args), parsed_(parsed) {}

  void ReadAll() {
    bool options_ended = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // A dash and a digit begin a number ("resize DISK -1G"), never an
      // option.
      const bool negative_number =
          arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
      if (options_ended || arg.size() < 2 || arg[0] != '-' || negative_number) {
        parsed_->positionals.push_back(arg);
      } else if (arg == "--") {
        options_ended = true;
      } else if (arg == "-h" || arg == "--help") {
        parsed_->help = true;
      } else if (!ReadSharedOption(arg, &i)) {
        ReadCommandOption(arg, &i);
      }
    }
  }

  // As many positionals as the command takes, none of them empty.
  void CheckPositionals() {
    size_t required = 0;
    for (const PositionalDefinition& positional : definition_.positionals) {
      if (!positional.optional) ++required;
    }
    const std::vector<std::string>& given = parsed_->positionals;
    if (given.size() < required) {
      Complain("missing " + PositionalNames(definition_, given.size()));
    } else if (given.size() > definition_.positionals.size()) {
      Complain("unexpected argument '" + given[definition_.positionals.size()] + "'");
    }
    for (const std::string& positional : given) {
      if (positional.empty()) Complain("an argument is empty");
    }
  }

  const std::string& first_error() const { return first_error_; }

 private:
  void Complain(const std::string& message) {
    if (first_error_.empty()) first_error_ = message;
  }

  // An option's value follows its '=' or is the next argument (which *i
  // then steps over); without either the option is complained about.
  bool TakeValue(const std::string& arg, const std::string& value_name, size_t* i,
                 std::string* value) {
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      *value = arg.substr(equals + 1);
    } else if (*i + 1 < args_.size()) {
      *value = args_[++*i];
    } else {
      Complain(arg.substr(0, equals) + " needs a value (" + value_name + ")");
      return false;
    }
    return true;
  }

  void NoValue(const std::string& arg, const std::string& name) {
    if (arg.find('=') != std::string::npos) Complain(name + " takes no value");
  }

  // The options every command takes (--json and --output only where it
  // reports something); false when arg is none of them.
  bool ReadSharedOption(const std::string& arg, size_t* i) {
    const std::string name = arg.substr(0, arg.find('='));
    const bool takes_json = !definition_.json_fields.empty();
    if (name == "--json" && takes_json) {
      NoValue(arg, name);
      parsed_->json = true;
    } else if (name == "--output" && takes_json) {
      std::string value;
      if (!TakeValue(arg, "json or human", i, &value)) return true;
      if (value == "json") {
        parsed_->json = true;
      } else if (value != "human") {
        Complain("--output takes json or human, not \"" + value + "\"");
      }
    } else if (name == "--quiet" || name == "-q") {
      NoValue(arg, name);
      parsed_->quiet = true;
    } else if (name == "--verbose") {
      NoValue(arg, name);
      parsed_->verbose = true;
    } else {
      return false;
    }
    return true;
  }

  // One of the command's own options, as its definition lists them.
  void ReadCommandOption(const std::string& arg, size_t* i) {
    const std::string name = arg.substr(0, arg.find('='));
    const OptionDefinition* option = FindOption(definition_, name);
    if (option == nullptr) {
      Complain("unknown option " + name);
      return;
    }
    // A one-letter name counts as the option's full name.
    if (parsed_->Has(option->name)) Complain(std::string(option->name) + " is given twice");
    if (option->value_name == nullptr) {
      NoValue(arg, name);
      parsed_->switches.insert(option->name);
      return;
    }
    std::string value;
    if (TakeValue(arg, option->value_name, i, &value)) parsed_->values[option->name] = value;
  }

  const CommandDefinition& definition_;
  const std::vector<std::string>& args_;
  ParsedArguments* parsed_;
  std::string first_error_;
};

}  // namespace

bool ParseArguments(const CommandDefinition& definition, const std::vector<std::string>& args,
                    ParsedArguments* parsed, std::string* error) {
  *parsed = ParsedArguments();
  ArgumentReader reader(definition, args, parsed);
  reader.ReadAll();
  reader.CheckPositionals();
  if (parsed->help) return true;
  *error = reader.first_error();
  return error->empty();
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
