#include "tool.h"

#include <cstdio>
#include <new>

#include "cli/command_context.h"
#include "cli/help_render.h"
#include "cli/shell_texts.h"
#include "host/host_system.h"
#include "library/failure_causes.h"

#ifndef KTVHD_TOOL_VERSION
#error "the build defines KTVHD_TOOL_VERSION"
#endif

namespace ktvhd_tool {
namespace {

int Dispatch(const std::vector<std::string>& given) {
  Console console;
  // Options every command takes may come before its name, as in "ktvhd
  // --json info DISK": they join the command's own arguments.
  std::vector<std::string> leading;
  size_t first = 0;
  bool takes_next = false;
  while (first < given.size() && IsGlobalOption(given[first], &takes_next)) {
    leading.push_back(given[first++]);
    if (takes_next && first < given.size()) leading.push_back(given[first++]);
  }
  for (size_t i = 0; i < leading.size(); ++i) {
    if (leading[i] == "--json" || leading[i] == "--output=json" ||
        (leading[i] == "--output" && i + 1 < leading.size() && leading[i + 1] == "json")) {
      console.SetJson(true);
    }
  }
  if (first == given.size()) {
    return ReportUsageError(console, nullptr, "no command given");
  }
  std::vector<std::string> args(given.begin() + static_cast<std::ptrdiff_t>(first), given.end());
  args.insert(args.end(), leading.begin(), leading.end());
  const std::string& name = args[0];
  if (name == "-h" || name == "--help") {
    console.Text(OverviewHelp());
    return kExitSuccess;
  }
  if (name == "--version") {
    console.Out("ktvhd " KTVHD_TOOL_VERSION);
    return kExitSuccess;
  }
  const CommandDefinition* definition = FindCommand(name);
  if (definition == nullptr) {
    return ReportUsageError(console, nullptr,
                            (name[0] == '-' ? "unknown option " : "unknown command ") + name);
  }
  ParsedArguments parsed;
  std::string error;
  const bool parsed_well = ParseArguments(
      *definition, std::vector<std::string>(args.begin() + 1, args.end()), &parsed, &error);
  console.SetJson(parsed.json);
  if (!parsed_well) return ReportUsageError(console, definition, error);
  if (parsed.help) {
    console.Text(CommandHelp(*definition));
    return kExitSuccess;
  }
  // The library's lines are kept back and shown only when the command
  // fails (or with --verbose): on success they say nothing the result does
  // not ("... is the Base of the Chain, No Parent!" for every base disk).
  console.SendResultsTo(SeparateResultsFromDiagnostics(
      parsed.quiet     ? DiagnosticLines::kHidden
      : parsed.verbose ? DiagnosticLines::kShown
                       : DiagnosticLines::kHeld));
  const int status =
      definition->handler(CommandContext{*definition, parsed, console, ExplainFailure});
  if (status != kExitSuccess) ShowHeldDiagnostics();
  return status;
}

int RunHelp(const CommandContext& context) {
  const char* const whole[] = {"--markdown", "--man", "--completion"};
  const char* given = nullptr;
  for (const char* option : whole) {
    if (!context.args.Has(option)) continue;
    if (given != nullptr) {
      return ReportUsageError(context.console, &context.definition,
                              std::string("give one of --markdown, --man and --completion, not ") +
                                  given + " and " + option);
    }
    given = option;
  }
  if (given != nullptr && !context.args.positionals.empty()) {
    return ReportUsageError(context.console, &context.definition,
                            std::string(given) + " prints the whole manual; give no COMMAND");
  }
  if (given != nullptr) {
    const std::string option = given;
    context.console.Text(option == "--markdown" ? ManualMarkdown()
                         : option == "--man"    ? ManualPage(KTVHD_TOOL_VERSION)
                                                : BashCompletion());
    return kExitSuccess;
  }
  if (context.args.positionals.empty()) {
    context.console.Text(OverviewHelp());
    return kExitSuccess;
  }
  const CommandDefinition* definition = FindCommand(context.args.positionals[0]);
  if (definition == nullptr) {
    return ReportUsageError(context.console, &context.definition,
                            "unknown command " + context.args.positionals[0]);
  }
  context.console.Text(CommandHelp(*definition));
  return kExitSuccess;
}

}  // namespace

CommandDefinition HelpCommand() {
  return CommandDefinition{
      "help",
      RunHelp,
      {"[COMMAND]", "--markdown", "--man", "--completion"},
      "show the help of a command, or the whole manual",
      {"Without COMMAND, lists the commands; with it, shows that command's help, as "
       "\"ktvhd COMMAND --help\" does. With --markdown, prints the whole manual as Markdown: "
       "docs/ktvhd.md is written this way. With --man, prints the same manual as a man page "
       "(roff), installed as ktvhd(1); with --completion, the bash completion script that is "
       "installed for ktvhd."},
      {{"COMMAND", true, "the command to explain", Completes::kCommand}},
      {{"--markdown", nullptr, "print the whole manual as Markdown"},
       {"--man", nullptr, "print the whole manual as a man page"},
       {"--completion", nullptr, "print the bash completion script"}},
      {"ktvhd help merge", "ktvhd help --markdown > docs/ktvhd.md", "ktvhd help --man | man -l -"},
      {},
  };
}

int RunTool(const std::vector<std::string>& args) {
  try {
    return Dispatch(args);
  } catch (const std::bad_alloc&) {
    std::fputs("ktvhd: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ktvhd: %s\n", e.what());
  }
  return kExitFailed;
}

}  // namespace ktvhd_tool
