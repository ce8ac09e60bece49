#include "cli/command_context.h"

#include "host/host_system.h"

namespace ktvhd_tool {

std::string ResultJson(bool ok, const JsonObject& json) {
  const std::string members = json.Json();
  const std::string head = ok ? "{\"ok\":true" : "{\"ok\":false";
  return head + (members.size() > 2 ? "," + members.substr(1) : "}");
}

int ReportSuccess(const CommandContext& context, const std::vector<std::string>& lines,
                  const JsonObject& json) {
  if (context.args.json) {
    context.console.Out(ResultJson(true, json));
    return kExitSuccess;
  }
  for (const std::string& line : lines) context.console.Out(line);
  return kExitSuccess;
}

namespace {

Failure Explained(const CommandContext& context, const Failure& failure) {
  Failure explained = failure;
  if (context.explain != nullptr) context.explain(&explained);
  return explained;
}

void PrintExplainedFailure(const CommandContext& context, const Failure& failure) {
  // What the library said on the way comes first.
  ShowHeldDiagnostics();
  context.console.Err(std::string("ktvhd ") + context.definition.name + ": " +
                      context.console.Paint(Stream::kError, Tone::kBad, FailureText(failure)));
}

}  // namespace

void PrintFailure(const CommandContext& context, const Failure& failure) {
  PrintExplainedFailure(context, Explained(context, failure));
}

int ReportFailure(const CommandContext& context, const Failure& reported) {
  const Failure failure = Explained(context, reported);
  PrintExplainedFailure(context, failure);
  if (context.args.json) {
    JsonObject json;
    json.Bool("ok", false)
        .Text("command", context.definition.name)
        .Raw("error", FailureJson(failure).Json());
    context.console.Out(json.Json());
  }
  return kExitFailed;
}

int ReportUsageError(const Console& console, const CommandDefinition* definition,
                     const std::string& message) {
  ShowHeldDiagnostics();
  const std::string prefix =
      definition == nullptr ? "ktvhd: " : std::string("ktvhd ") + definition->name + ": ";
  if (console.json()) {
    // A script that asked for JSON gets one document, failures included.
    JsonObject error;
    error.Text("usage", message)
        .Text("help", definition == nullptr ? "ktvhd --help"
                                            : std::string("ktvhd ") + definition->name + " --help");
    JsonObject json;
    json.Bool("ok", false);
    if (definition == nullptr) {
      json.Null("command");
    } else {
      json.Text("command", definition->name);
    }
    json.Raw("error", error.Json()).Number("exit_status", kExitUsage);
    console.Out(json.Json());
  }
  console.Err(prefix + console.Paint(Stream::kError, Tone::kBad, message));
  console.Err(definition == nullptr
                  ? "Run \"ktvhd --help\" for the list of commands."
                  : std::string("Run \"ktvhd ") + definition->name + " --help\" for its usage.");
  return kExitUsage;
}

std::string PathArgument(const std::string& argument) { return AbsolutePath(argument); }

}  // namespace ktvhd_tool
