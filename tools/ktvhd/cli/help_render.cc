#include "cli/help_render.h"

#include <cstdio>

#include "cli/error_meanings.h"

namespace ktvhd_tool {
namespace {

constexpr size_t kWidth = 79;
constexpr size_t kLabelColumn = 20;

// The texts mark code with backquotes for the manual. A terminal shows code
// without them, and a line never breaks inside it: its spaces travel as
// kUnbreakableSpace until the text is wrapped.
constexpr char kUnbreakableSpace = '\x01';

std::string Plain(const std::string& text) {
  std::string plain;
  bool in_code = false;
  for (char c : text) {
    if (c == '`') {
      in_code = !in_code;
    } else {
      plain += in_code && c == ' ' ? kUnbreakableSpace : c;
    }
  }
  return plain;
}

// Words of text, wrapped at kWidth; continuation lines start with indent
// spaces, the first line continues at first_column.
std::string Wrap(const std::string& text, size_t indent, size_t first_column) {
  std::string out;
  size_t column = first_column;
  size_t start = 0;
  bool line_empty = true;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!line_empty && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    for (char c : word) out += c == kUnbreakableSpace ? ' ' : c;
    column += word.size();
    line_empty = false;
  }
  return out;
}

std::string Paragraph(const char* text) { return Wrap(Plain(text), 0, 0) + "\n"; }

// "Title:" and the text indented under it.
std::string Section(const char* title, const char* text) {
  return std::string(title) + ":\n  " + Wrap(Plain(text), 2, 2) + "\n";
}

std::string Labelled(const std::string& label, const char* text) {
  std::string line = "  " + label;
  if (line.size() + 1 >= kLabelColumn) {
    line += "\n" + std::string(kLabelColumn, ' ');
  } else {
    line += std::string(kLabelColumn - line.size(), ' ');
  }
  return line + Wrap(Plain(text), kLabelColumn, kLabelColumn) + "\n";
}

std::string JsonSuffix(const CommandDefinition& definition) {
  return definition.json_fields.empty() ? "" : " [--json]";
}

std::string Capitalised(const char* text) {
  std::string sentence = text;
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') {
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
  }
  return sentence + ".";
}

// "repair" -> "Repair", for a section's title.
std::string TitleWord(const char* name) {
  std::string word = name;
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string MarkdownEscapeCell(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '|') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string HexCode(uint32_t code) {
  char buffer[16];
  if (code >= 0x10000u) {
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(code));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(code));
  }
  return buffer;
}

}  // namespace

std::string UsageLine(const CommandDefinition& definition, const std::string& usage) {
  return std::string("ktvhd ") + definition.name + (usage.empty() ? "" : " " + usage) +
         JsonSuffix(definition);
}

std::string OptionLabel(const OptionDefinition& option) {
  std::string label = option.short_name != nullptr
                          ? std::string(option.short_name) + ", " + option.name
                          : std::string(option.name);
  if (option.value_name != nullptr) label += std::string(" ") + option.value_name;
  return label;
}

std::string UsageLines(const CommandDefinition& definition) {
  std::string text;
  for (size_t i = 0; i < definition.usages.size(); ++i) {
    text += i == 0 ? "Usage: " : "       ";
    std::string usage = definition.usages[i];
    // "help --markdown" prints a manual, never JSON.
    text += UsageLine(definition, usage) + "\n";
  }
  return text;
}

std::string CommandHelp(const CommandDefinition& definition) {
  std::string text = UsageLines(definition) + "\n" + Capitalised(definition.summary) + "\n\n";
  for (const char* paragraph : definition.description) text += Paragraph(paragraph) + "\n";
  if (!definition.positionals.empty()) {
    text += "Arguments:\n";
    for (const PositionalDefinition& positional : definition.positionals) {
      text += Labelled(positional.name, positional.help);
    }
  }
  text += "Options:\n";
  for (const OptionDefinition& option : definition.options)
    text += Labelled(OptionLabel(option), option.help);
  if (!definition.json_fields.empty()) {
    text += Labelled("--json", "print the result as one line of JSON (also --output=json)");
  }
  text += Labelled("-q, --quiet", "hide the library's diagnostic lines");
  text += Labelled("--verbose", "show the library's diagnostic lines also on success");
  text += Labelled("-h, --help", "show this help");
  if (!definition.json_fields.empty()) {
    text += "\nJSON members (--json):\n";
    for (const char* field : definition.json_fields) text += "  " + Wrap(Plain(field), 4, 2) + "\n";
  }
  text += "\nExamples:\n";
  for (const char* example : definition.examples) text += std::string("  ") + example + "\n";
  // What every command shares (the library's lines, JSON, the exit
  // statuses) is said once, in the overview; a command's help has only its
  // own.
  if (definition.exit_status != nullptr)
    text += "\n" + Section("Exit status", definition.exit_status);
  text += "\n" + Paragraph(
                     "Run \"ktvhd --help\" for what every command shares: the library's "
                     "diagnostic lines, JSON output, error messages and exit statuses.");
  return text;
}

std::string OverviewHelp() {
  std::string text = std::string(kToolTitle) + "\n\n";
  text += "Usage: ktvhd COMMAND [ARGUMENTS] [--json] [--quiet]\n";
  text += "       ktvhd COMMAND --help\n";
  text += "       ktvhd --version\n\n";
  text += "Commands:\n";
  for (const CommandDefinition& command : AllCommands())
    text += Labelled(command.name, command.summary);
  text += "\n";
  for (const char* paragraph : kOverview) text += Paragraph(paragraph) + "\n";
  text += Section("Diagnostics", kDiagnosticsNote) + "\n";
  text += Section("Output", kColourNote) + "\n";
  text += Section("JSON", kJsonNote) + "\n";
  text += Section("Errors", kErrorMessageNote) + "\n";
  text += Section("Exit status", kExitStatusNote) + "\n";
  text += "Run \"ktvhd COMMAND --help\" for the details of one command.\n";
  return text;
}

std::string ManualMarkdown() {
  std::string md = "# ktvhd\n\n";
  md += std::string(kToolTitle).substr(sizeof "ktvhd - " - 1);
  md += ".\n\n";
  md +=
      "<!-- Generated by `ktvhd help --markdown` from the command definitions (each beside its "
      "handler; tools/ktvhd/command_table.cc lists them) and tools/ktvhd/cli/error_meanings.cc; "
      "do not edit. Regenerate with `cmake --build BUILD "
      "--target ktvhd-docs`. -->\n\n";
  md +=
      "```\nktvhd COMMAND [ARGUMENTS] [--json] [--quiet]\nktvhd COMMAND --help\nktvhd "
      "--version\n```\n\n";
  for (const char* paragraph : kOverview) md += std::string(paragraph) + "\n\n";
  md += "| command | what it does |\n|---|---|\n";
  for (const CommandDefinition& command : AllCommands()) {
    md += std::string("| [`") + command.name + "`](#ktvhd-" + command.name + ") | " +
          MarkdownEscapeCell(command.summary) + " |\n";
  }
  md += "\n## Commands\n";
  for (const CommandDefinition& command : AllCommands()) {
    md += std::string("\n### ktvhd ") + command.name + "\n\n```\n";
    for (const char* usage : command.usages) {
      md += UsageLine(command, usage) + "\n";
    }
    md += "```\n\n" + Capitalised(command.summary) + "\n\n";
    for (const char* paragraph : command.description) md += std::string(paragraph) + "\n\n";
    if (!command.positionals.empty()) {
      md += "Arguments:\n\n";
      for (const PositionalDefinition& positional : command.positionals) {
        md += std::string("- `") + positional.name + "`" +
              (positional.optional ? " (optional)" : "") + ": " + positional.help + "\n";
      }
      md += "\n";
    }
    md += "Options:\n\n";
    for (const OptionDefinition& option : command.options) {
      md += "- `" + OptionLabel(option) + "`: " + option.help + "\n";
    }
    if (!command.json_fields.empty())
      md += "- `--json`: print the result as one line of JSON (also `--output=json`)\n";
    md += "- `-q, --quiet`: hide the library's diagnostic lines\n";
    md += "- `--verbose`: show the library's diagnostic lines also on success\n\n";
    if (!command.json_fields.empty()) {
      md += "JSON members:\n\n";
      for (const char* field : command.json_fields) md += std::string("- ") + field + "\n";
      md += "\n";
    }
    md += "Examples:\n\n```sh\n";
    for (const char* example : command.examples) md += std::string(example) + "\n";
    md += "```\n";
    if (command.exit_status != nullptr)
      md += std::string("\nExit status: ") + command.exit_status + "\n";
  }
  for (const CommandDefinition& command : AllCommands()) {
    if (command.rules.empty()) continue;
    md += "\n## " + TitleWord(command.name) + " rules\n\n";
    for (const char* rule : command.rules) md += std::string(rule) + "\n\n";
  }
  md += "## Diagnostic lines\n\n" + std::string(kDiagnosticsNote) + "\n";
  md += "\n## Output\n\n" + std::string(kJsonNote) + "\n\n" + kColourNote + "\n";
  md += "\n## Error messages\n\n" + std::string(kErrorMessageNote) + "\n\n";
  md += "The error numbers ktvhd puts into words:\n\n| code | name | meaning |\n|---|---|---|\n";
  size_t count = 0;
  const ErrorMeaning* meanings = AllErrorMeanings(&count);
  for (size_t i = 0; i < count; ++i) {
    md += "| " + HexCode(meanings[i].code) + " | " + MarkdownEscapeCell(meanings[i].name) + " | " +
          MarkdownEscapeCell(meanings[i].meaning) + " |\n";
  }
  md += "\n## Exit status\n\n" + std::string(kExitStatusNote) + "\n";
  return md;
}

}  // namespace ktvhd_tool
