// What a command handler gets, and the three ways it ends: success, a failed
// operation, or bad usage.
#pragma once

#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_definitions.h"
#include "cli/console.h"
#include "cli/failure.h"
#include "cli/json_text.h"

namespace ktvhd_tool {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Looks at the disk after a failure for its real cause (failure->cause);
// the program hands the library's (library/failure_causes.h) to every
// command, so that the core reports causes without calling the library.
using FailureExplainer = void (*)(Failure* failure);

struct CommandContext {
  const CommandDefinition& definition;
  const ParsedArguments& args;
  const Console& console;
  FailureExplainer explain = nullptr;  // null: failures are reported as they are
};

// {"ok":<ok>, <members of json>}: every --json line starts with "ok".
std::string ResultJson(bool ok, const JsonObject& json);

// Text lines, or with --json {"ok":true, <members of json>}. Returns 0.
int ReportSuccess(const CommandContext& context, const std::vector<std::string>& lines,
                  const JsonObject& json);

// "ktvhd COMMAND: cannot ..." (explained first) on standard error, and with --json
// {"ok":false,"command":...,"error":{...}} on standard output. Returns 1.
int ReportFailure(const CommandContext& context, const Failure& failure);

// Only the error line, for a failure among others that one report covers.
void PrintFailure(const CommandContext& context, const Failure& failure);

// "ktvhd COMMAND: message" and where to find the usage; with --json also
// {"ok":false,"command":...,"error":{"usage":...,"help":...},
// "exit_status":2} on standard output. Returns 2.
int ReportUsageError(const Console& console, const CommandDefinition* definition,
                     const std::string& message);

// A path argument as the library should get it: absolute, folded.
std::string PathArgument(const std::string& argument);

}  // namespace ktvhd_tool
