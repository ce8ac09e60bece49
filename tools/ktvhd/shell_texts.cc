#include "shell_texts.h"

#include "command_definitions.h"
#include "error_meanings.h"
#include "help_render.h"

namespace ktvhd_tool {
namespace {

// Roff text: a backslash is written \e, a hyphen \-, and a line may not
// begin with a control character.
std::string Roff(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped = "\\&" + escaped;
  return escaped;
}

// A manual paragraph without its Markdown marks (**bold**, `code`).
std::string WithoutMarks(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`' || (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*')) {
      if (text[i] == '*') ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

std::string Section(const std::string& title, const std::string& text) {
  return ".SH " + title + "\n" + Roff(text) + "\n";
}

}  // namespace

std::string ManualPage(const char* version) {
  std::string page = ".TH KTVHD 1 \"\" \"ktvhd " + Roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\n" + Roff(kToolTitle) + "\n";
  page += ".SH SYNOPSIS\n";
  page += Roff("ktvhd COMMAND [ARGUMENTS] [--json] [--quiet]") + "\n.br\n";
  page += Roff("ktvhd COMMAND --help") + "\n.br\n" + Roff("ktvhd --version") + "\n";
  page += ".SH DESCRIPTION\n";
  for (const char* paragraph : kOverview) page += Roff(paragraph) + "\n.PP\n";
  page += ".SH COMMANDS\n";
  for (const CommandDefinition& command : AllCommands()) {
    page += ".SS \"" + Roff(std::string("ktvhd ") + command.name) + "\"\n";
    for (const char* usage : command.usages)
      page += ".B " + Roff(UsageLine(command, usage)) + "\n.br\n";
    std::string summary = command.summary;
    if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z')
      summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
    page += ".PP\n" + Roff(summary) + ".\n";
    for (const char* paragraph : command.description) page += ".PP\n" + Roff(paragraph) + "\n";
    for (const PositionalDefinition& positional : command.positionals) {
      page += ".TP\n.I " + Roff(positional.name) + "\n" + Roff(positional.help) +
              (positional.optional ? " (optional)" : "") + "\n";
    }
    for (const OptionDefinition& option : command.options) {
      page += ".TP\n.B " + Roff(OptionLabel(option)) + "\n" + Roff(option.help) + "\n";
    }
    if (!command.json_fields.empty())
      page += ".TP\n.B \\-\\-json\nprint the result as one line of JSON\n";
    page += ".TP\n.B \\-\\-quiet\nhide the library's diagnostic lines\n";
    if (!command.json_fields.empty()) {
      page += ".PP\nJSON members:\n";
      for (const char* field : command.json_fields) page += ".IP \\(bu 2\n" + Roff(field) + "\n";
    }
    page += ".PP\nExamples:\n.RS\n.nf\n";
    for (const char* example : command.examples) page += Roff(example) + "\n";
    page += ".fi\n.RE\n";
  }
  page += ".SH \"REPAIR RULES\"\n";
  for (size_t i = 0; i < kRepairRules.size(); ++i) {
    page += (i == 0 ? "" : ".PP\n") + Roff(WithoutMarks(kRepairRules[i])) + "\n";
  }
  page += Section("DIAGNOSTICS", kDiagnosticsNote);
  page += Section("OUTPUT", std::string(kJsonNote) + " " + kColourNote);
  page += ".SH ERRORS\n" + Roff(kErrorMessageNote) +
          "\n.PP\nThe error numbers ktvhd puts into words:\n";
  size_t count = 0;
  const ErrorMeaning* meanings = AllErrorMeanings(&count);
  for (size_t i = 0; i < count; ++i) {
    page += ".TP\n.B " + Roff(DescribeErrorCode(meanings[i].code)) + "\n" +
            Roff(meanings[i].meaning) + "\n";
  }
  page += Section("EXIT STATUS", kExitStatusNote);
  page +=
      ".SH SEE ALSO\nThe same text as Markdown: docs/ktvhd.md, or \\fBktvhd help "
      "\\-\\-markdown\\fR.\n";
  return page;
}

std::string BashCompletion() {
  std::string commands;
  std::string cases;
  for (const CommandDefinition& command : AllCommands()) {
    commands += (commands.empty() ? "" : " ") + std::string(command.name);
    std::string options = "--help --quiet";
    if (!command.json_fields.empty()) options += " --json";
    for (const OptionDefinition& option : command.options) {
      options += std::string(" ") + option.name;
      if (option.short_name != nullptr) options += std::string(" ") + option.short_name;
    }
    cases += std::string("    ") + command.name + ") options=\"" + options + "\" ;;\n";
  }
  return "# bash completion for ktvhd, written by `ktvhd help --completion`.\n"
         "_ktvhd() {\n"
         "  local current=${COMP_WORDS[COMP_CWORD]}\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         commands +
         " --help --version\" -- \"$current\"))\n"
         "    return\n"
         "  fi\n"
         "  local options=\n"
         "  case ${COMP_WORDS[1]} in\n" +
         cases +
         "  esac\n"
         "  case $current in\n"
         "    -*) COMPREPLY=($(compgen -W \"$options\" -- \"$current\")) ;;\n"
         "    *) COMPREPLY=($(compgen -f -- \"$current\")) ;;\n"
         "  esac\n"
         "}\n"
         "complete -o filenames -F _ktvhd ktvhd\n";
}

}  // namespace ktvhd_tool
