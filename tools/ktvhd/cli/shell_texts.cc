/*
 * Builds two texts from the command table: a roff man page (ManualPage) and a bash completion
 * script (BashCompletion). Both walk AllCommands() in table order, append to one string and return
 * it, and they keep nothing between calls. Roff escapes descriptions, help and examples before
 * they are set between macros. CompletionCase writes one shell case branch per command, which sets
 * the variables that the fixed part of the script reads. The words KindWord returns have to match
 * the cases in the script's _ktvhd_reply.
 */
#include "cli/shell_texts.h"

#include "cli/command_definitions.h"
#include "cli/error_meanings.h"
#include "cli/help_render.h"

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
  // \& prints nothing and is no control character, so ".ktl" becomes "\&.ktl" and is printed
  // instead of being run as a request. It is added after the loop, which would have escaped its
  // backslash. Only the start of the text is tested, so later lines of a longer text must not
  // begin with a dot or an apostrophe.
  if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped = "\\&" + escaped;
  return escaped;
}

// A manual paragraph without its Markdown marks (**bold**, `code`).
std::string WithoutMarks(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a pair of asterisks is a mark; a lone one is kept, and the i + 1 test stops the
    // look-ahead at the last character. The extra ++i steps over the second asterisk, so
    // "**Salvage** x" becomes "Salvage x".
    if (text[i] == '`' || (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*')) {
      if (text[i] == '*') ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// "repair" -> "REPAIR", for a section's title.
std::string UpperCase(const char* name) {
  std::string word = name;
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// The title goes in unescaped, and the text becomes one paragraph; sections with several parts are
// put together in ManualPage.
std::string Section(const std::string& title, const std::string& text) {
  return ".SH " + title + "\n" + Roff(text) + "\n";
}

}  // namespace

// Each piece has to end in a line break, because roff takes a macro for one only at the start of a
// line. The version must not be null, as Roff builds a std::string from it.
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
    // The table holds "detach an attached disk", and this prints "Detach an attached disk." A
    // summary that ended in its own full stop would get two.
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
    // help lists no JSON members and so gets no --json entry. CompletionCase makes the same test,
    // which keeps the manual and the completion in agreement.
    if (!command.json_fields.empty())
      page += ".TP\n.B \\-\\-json\nprint the result as one line of JSON\n";
    page += ".TP\n.B \\-q, \\-\\-quiet\nhide the library's diagnostic lines\n";
    page += ".TP\n.B \\-\\-verbose\nshow the library's diagnostic lines also on success\n";
    if (!command.json_fields.empty()) {
      page += ".PP\nJSON members:\n";
      for (const char* field : command.json_fields) page += ".IP \\(bu 2\n" + Roff(field) + "\n";
    }
    // .nf stops roff from joining lines, so each example keeps its own. Without .fi and .RE
    // afterwards the rest of the page would stay unfilled and indented.
    page += ".PP\nExamples:\n.RS\n.nf\n";
    for (const char* example : command.examples) page += Roff(example) + "\n";
    page += ".fi\n.RE\n";
    if (command.exit_status != nullptr)
      page += ".PP\nExit status: " + Roff(command.exit_status) + "\n";
  }
  // A second pass, because .SH starts a new top-level section: inside the first loop it would end
  // COMMANDS and put the commands that follow under the rules.
  for (const CommandDefinition& command : AllCommands()) {
    if (command.rules.empty()) continue;
    page += ".SH \"" + UpperCase(command.name) + " RULES\"\n";
    for (size_t i = 0; i < command.rules.size(); ++i) {
      // The marks go first so that Roff sees the character that really starts the line: a rule
      // beginning with `.ktl` must reach it as .ktl to get the \& prefix. The first rule needs no
      // .PP, since .SH has just begun a paragraph.
      page += (i == 0 ? "" : ".PP\n") + Roff(WithoutMarks(command.rules[i])) + "\n";
    }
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
  // This piece is already roff: \fB and \fR switch bold on and off, and the hyphens are escaped by
  // hand. Roff would turn those backslashes into printed ones.
  page +=
      ".SH SEE ALSO\nThe same text as Markdown: docs/ktvhd.md, or \\fBktvhd help "
      "\\-\\-markdown\\fR.\n";
  return page;
}

namespace {

// The shell's name for what an argument or a value completes to.
const char* KindWord(Completes completes) {
  // "nothing" matches no case in _ktvhd_reply, which then leaves COMPREPLY empty. For an option
  // with fixed choices CompletionCase writes kind=words itself and does not come here.
  switch (completes) {
    case Completes::kNothing:
    case Completes::kChoices:  // handled by its caller
      return "nothing";
    case Completes::kFile:
      return "file";
    case Completes::kFolder:
      return "folder";
    case Completes::kDisk:
      return "disk";
    case Completes::kCommand:
      return "command";
  }
  return "nothing";
}

// "dynamic|fixed" becomes "dynamic fixed", which compgen -W splits at the spaces. The value name
// shown in the help is thus also the list of completions, so it may hold only the words and the
// bars.
std::string ChoiceWords(const char* value_name) {
  std::string words = value_name;
  for (char& c : words) {
    if (c == '|') c = ' ';
  }
  return words;
}

// One command's branch of the completion function: its options, those of
// them that take a value, what each positional argument completes to, and
// what the value after an option completes to.
std::string CompletionCase(const CommandDefinition& command) {
  std::string options = "--help --quiet -q --verbose";
  if (!command.json_fields.empty()) options += " --json --output=json";
  std::string valued;
  std::string values;
  for (const OptionDefinition& option : command.options) {
    std::string names = option.name;
    options += std::string(" ") + option.name;
    if (option.short_name != nullptr) {
      options += std::string(" ") + option.short_name;
      names += std::string("|") + option.short_name;
    }
    if (option.value_name == nullptr) continue;
    // The script uses valued to step over an option's value when it counts arguments: without
    // --depth in it, the 2 in "ktvhd merge --depth 2" would be taken for DISK.
    valued += std::string(valued.empty() ? "" : " ") + option.name;
    if (option.short_name != nullptr) valued += std::string(" ") + option.short_name;
    values += "        " + names + ") kind=";
    if (option.completes == Completes::kChoices) {
      values += "words words=\"" + ChoiceWords(option.value_name) + "\"";
    } else {
      values += KindWord(option.completes);
    }
    values += " ;;\n";
  }
  // One word per positional argument, at the index the script looks up. "nothing" keeps the place
  // of an argument without completion, as in "disk nothing" for set-id.
  std::string arguments;
  for (const PositionalDefinition& positional : command.positionals)
    arguments += std::string(arguments.empty() ? "" : " ") + KindWord(positional.completes);
  std::string text = std::string("    ") + command.name + ")\n      options=\"" + options +
                     "\"\n      valued=\"" + valued + "\"\n      arguments=(" + arguments + ")\n";
  if (!values.empty()) text += "      case $previous in\n" + values + "      esac\n";
  return text + "      ;;\n";
}

}  // namespace

// The script skips options before the command, then sets previous to the option whose value may be
// under the cursor, stepping over the "=" that bash splits off: for --type=fixed, previous is
// --type. The command's branch then sets options, valued, arguments and perhaps kind. A kind wins;
// otherwise a word with a leading hyphen completes to options, and other words go by position. In
// "ktvhd convert a.vhd --type fixed b" only a.vhd is counted before b, so arguments[1] decides.
std::string BashCompletion() {
  std::string commands;
  std::string cases;
  for (const CommandDefinition& command : AllCommands()) {
    commands += (commands.empty() ? "" : " ") + std::string(command.name);
    cases += CompletionCase(command);
  }
  // Replies are read one per line (IFS is a newline), so a file name with
  // spaces stays one word; -o filenames has bash quote it when it goes in.
  return "# bash completion for ktvhd, written by `ktvhd help --completion`.\n"
         "\n"
         "# The word being completed as the shell will read it: without the quote\n"
         "# it opens and without backslash escapes (\"my\\ d\" is my d).\n"
         "_ktvhd_unquote() {\n"
         "  local word=$1 plain= i\n"
         "  case $word in \\'* | \\\"*) word=${word:1} ;; esac\n"
         "  for ((i = 0; i < ${#word}; i++)); do\n"
         "    [ \"${word:i:1}\" = '\\' ] && i=$((i + 1))\n"
         "    plain+=${word:i:1}\n"
         "  done\n"
         "  printf '%s' \"$plain\"\n"
         "}\n"
         "\n"
         "# COMPREPLY for the word $2 of kind $1 (file, folder, disk, command,\n"
         "# words: those in $3, nothing).\n"
         "_ktvhd_reply() {\n"
         "  local IFS=$'\\n' word\n"
         "  local -a disks=() others=()\n"
         "  COMPREPLY=()\n"
         "  case $1 in\n"
         "    file) COMPREPLY=($(compgen -f -- \"$2\")) ;;\n"
         "    folder) COMPREPLY=($(compgen -d -- \"$2\")) ;;\n"
         "    command) _ktvhd_reply words \"$2\" \"" +
         commands +
         "\" ;;\n"
         "    words) COMPREPLY=($(IFS=$' \\t\\n' && compgen -W \"$3\" -- \"$2\")) ;;\n"
         "    disk)\n"
         "      # Disks and links, and the folders that may hold them; every file\n"
         "      # when no disk or link matches.\n"
         "      for word in $(compgen -f -- \"$2\"); do\n"
         "        if [ -d \"$word\" ]; then\n"
         "          disks+=(\"$word\")\n"
         "        else\n"
         "          case ${word,,} in\n"
         "            *.vhd | *.ktl) disks+=(\"$word\") ;;\n"
         "            *) others+=(\"$word\") ;;\n"
         "          esac\n"
         "        fi\n"
         "      done\n"
         "      local found=\n"
         "      for word in \"${disks[@]}\"; do [ -d \"$word\" ] || found=1; done\n"
         "      if [ -n \"$found\" ]; then\n"
         "        COMPREPLY=(\"${disks[@]}\")\n"
         "      else\n"
         "        COMPREPLY=(\"${disks[@]}\" \"${others[@]}\")\n"
         "      fi\n"
         "      ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_ktvhd() {\n"
         "  local current=${COMP_WORDS[COMP_CWORD]}\n"
         "  local at=1 last=$((COMP_CWORD - 1)) previous= word\n"
         "  COMPREPLY=()\n"
         "  # Options given before the command.\n"
         "  while [ \"$at\" -lt \"$COMP_CWORD\" ] && [[ ${COMP_WORDS[at]} == -* ]]; do\n"
         "    at=$((at + 1))\n"
         "  done\n"
         "  if [ \"$at\" -eq \"$COMP_CWORD\" ]; then\n"
         "    case $current in\n"
         "      -*) _ktvhd_reply words \"$current\" \"--help --version\" ;;\n"
         "      *) _ktvhd_reply command \"$current\" ;;\n"
         "    esac\n"
         "    return 0\n"
         "  fi\n"
         "  # bash splits --type=fixed into --type, = and fixed.\n"
         "  if [ \"$current\" = \"=\" ]; then\n"
         "    current=\n"
         "  elif [ \"$last\" -gt \"$at\" ] && [ \"${COMP_WORDS[last]}\" = \"=\" ]; then\n"
         "    last=$((last - 1))\n"
         "  fi\n"
         "  [ \"$last\" -gt \"$at\" ] && previous=${COMP_WORDS[last]}\n"
         "  current=$(_ktvhd_unquote \"$current\")\n"
         "  local options= valued= kind= words=\n"
         "  local -a arguments=()\n"
         "  case ${COMP_WORDS[at]} in\n" +
         cases +
         "    *) return 0 ;;\n"
         "  esac\n"
         "  if [ -n \"$kind\" ]; then\n"
         "    _ktvhd_reply \"$kind\" \"$current\" \"$words\"\n"
         "    return 0\n"
         "  fi\n"
         "  if [[ $current == -* ]]; then\n"
         "    _ktvhd_reply words \"$current\" \"$options\"\n"
         "    return 0\n"
         "  fi\n"
         "  # Which argument this is: the words before it that are neither options\n"
         "  # nor their values (every word after \"--\" is an argument).\n"
         "  local count=0 i=$((at + 1)) ended=\n"
         "  while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if [ -z \"$ended\" ] && [ \"$word\" = \"--\" ]; then\n"
         "      ended=1\n"
         "    elif [ -z \"$ended\" ] && [[ $word == -* ]]; then\n"
         "      if [[ \" $valued \" == *\" $word \"* ]]; then\n"
         "        i=$((i + 1))\n"
         "        [ \"${COMP_WORDS[i]}\" = \"=\" ] && i=$((i + 1))\n"
         "      fi\n"
         "    else\n"
         "      count=$((count + 1))\n"
         "    fi\n"
         "    i=$((i + 1))\n"
         "  done\n"
         "  _ktvhd_reply \"${arguments[count]:-nothing}\" \"$current\"\n"
         "  return 0\n"
         "}\n"
         "\n"
         "complete -o filenames -F _ktvhd ktvhd\n";
}

}  // namespace ktvhd_tool
