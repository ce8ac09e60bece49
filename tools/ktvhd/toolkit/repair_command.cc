// repair: the engine's repair of a disk's own file, each action with its
// offset and reason, what remains afterwards, and the undo of a repair
// from the disk's undo file.
#include <string>
#include <vector>

#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"
#include "vhd_env/default_env.h"
#include "vhd/repair.h"

namespace ktvhd_tool {
namespace {

const char* SeverityName(vhd::FindingSeverity severity) {
  return severity == vhd::FindingSeverity::kError ? "error" : "warning";
}

std::string At(uint64_t offset) {
  return "at offset " + std::to_string(offset) + " (" + Hex(offset) + ")";
}

std::string FindingsJson(const std::vector<vhd::CheckFinding>& findings) {
  JsonArray array;
  for (const vhd::CheckFinding& f : findings) {
    JsonObject item;
    item.Number("level", f.level).Text("path", f.path).Number("offset", f.offset);
    item.Text("severity", SeverityName(f.severity)).Text("kind", f.kind).Text("message", f.message);
    item.Number("count", f.count).Bool("salvageable", f.salvageable);
    item.Bool("repairable", f.repairable);
    array.Raw(item.Json());
  }
  return array.Json();
}

Failure RepairFailure(const std::string& action, const std::string& disk, vhd::Status status) {
  Failure failure = EngineFailure(action, disk, vhd::StatusCode(status));
  const std::string undo = vhd::RepairUndoPath(disk);
  if (status == vhd::kFileExists) {
    failure.cause = "an earlier repair's undo file " + undo +
                    " exists: put that repair back with \"ktvhd repair --undo " + disk +
                    "\", or remove the file to keep it, then repair again";
  } else if (status == vhd::kFileNotFound && action == "undo the repair of") {
    failure.cause = "there is no undo file " + undo + " (or no disk)";
  } else if (status == vhd::kFileCorrupt) {
    failure.cause = "the undo file " + undo + " is damaged or is no undo file: nothing was written";
  } else if (status == vhd::kNotSupported && action == "repair") {
    failure.cause = "it would clear more table entries than one undo file can give back: "
                    "nothing was written";
  } else if (status == vhd::kInvalidData) {
    failure.cause = "the disk no longer holds what the repair recorded in " + undo +
                    " (it was written since, or the undo file belongs to another disk): "
                    "nothing was written";
  }
  return failure;
}

std::string ActionsJson(const std::vector<vhd::RepairAction>& actions) {
  JsonArray array;
  for (const vhd::RepairAction& a : actions) {
    JsonObject item;
    item.Number("offset", a.offset).Number("length", a.length);
    item.Text("kind", a.kind).Text("message", a.message);
    if (a.given_up_length != 0) {
      item.Number("given_up_offset", a.given_up_offset)
          .Number("given_up_length", a.given_up_length)
          .Text("reads_as", a.given_up_reads_parent ? "parent" : "zeros");
    }
    array.Raw(item.Json());
  }
  return array.Json();
}

// "virtual bytes 2097152 to 4194303 (2 MiB) now read as zeros"
std::string GivenUp(const vhd::RepairAction& a) {
  return "virtual bytes " + std::to_string(a.given_up_offset) + " to " +
         std::to_string(a.given_up_offset + a.given_up_length - 1) + " (" +
         std::to_string(a.given_up_length) + " bytes) " +
         (a.given_up_reads_parent ? "read as the parent" : "read as zeros");
}

int RunUndo(const CommandContext& context, const std::string& disk) {
  vhd::UndoReport report;
  if (vhd::Status s = vhd::UndoRepair(vhd_env::DefaultEnv(), disk, &report); s != vhd::kOk) {
    return ReportFailure(context, RepairFailure("undo the repair of", disk, s));
  }
  JsonObject json;
  json.Text("disk", disk).Bool("undo", true).Text("undo_file", report.undo_path);
  json.Number("ranges_restored", report.ranges_restored);
  json.Number("file_size_before", report.file_size_before)
      .Number("file_size_after", report.file_size_after);
  return ReportSuccess(
      context,
      {"restored " + std::to_string(report.ranges_restored) +
           (report.ranges_restored == 1 ? " range" : " ranges") + " of " + disk + " from " +
           report.undo_path + "; the file is " + std::to_string(report.file_size_after) +
           " bytes again (it was " + std::to_string(report.file_size_before) + ")",
       "removed " + report.undo_path},
      json);
}

}  // namespace

int RunRepair(const CommandContext& context) {
  const bool dry_run = context.args.Has("--dry-run");
  const bool undo = context.args.Has("--undo");
  const bool salvage = context.args.Has("--salvage");
  if (salvage && undo) {
    return ReportUsageError(context.console, &context.definition,
                            "--salvage plans a repair; it does not go with --undo");
  }
  if (dry_run && undo) {
    return ReportUsageError(context.console, &context.definition,
                            "--dry-run plans a repair; it does not go with --undo");
  }
  std::string disk;
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], &disk)) {
    return ReportFailure(context, *failure);
  }
  if (MaybeFailure foreign = ForeignImageRefusal("repair", disk, ForeignImageUse::kDisk)) {
    return ReportFailure(context, *foreign);
  }
  if (undo) return RunUndo(context, disk);

  vhd::RepairOptions options;
  options.dry_run = dry_run;
  options.salvage = salvage;
  vhd::RepairReport report;
  if (vhd::Status s = vhd::RepairDisk(vhd_env::DefaultEnv(), disk, options, &report); s != vhd::kOk) {
    Failure failure = RepairFailure("repair", disk, s);
    if (report.undo_written) {
      failure.hint = "the disk may be repaired in part: \"ktvhd repair --undo " + disk +
                     "\" puts back what " + report.undo_path + " recorded";
    }
    return ReportFailure(context, failure);
  }
  const bool clean = report.Clean();
  const bool wrote = !dry_run && !report.actions.empty();
  if (context.args.json) {
    JsonObject json;
    json.Text("disk", disk).Bool("dry_run", dry_run).Bool("clean", clean);
    json.TextOrNull("undo_file", wrote ? &report.undo_path : nullptr);
    json.Number("file_size_before", report.file_size_before)
        .Number("file_size_after", report.file_size_after);
    json.Raw("findings_before", FindingsJson(report.findings_before));
    json.Raw("actions", ActionsJson(report.actions)).Bool("salvage", salvage);
    if (!salvage) json.Raw("salvage_would", ActionsJson(report.salvage_would));
    json.Raw("remaining", FindingsJson(report.remaining));
    context.console.Out(ResultJson(clean, json));
    return clean ? kExitSuccess : kExitFailed;
  }
  const std::string verb = dry_run ? "would write" : "wrote";
  for (const vhd::RepairAction& a : report.actions) {
    context.console.Out(verb + " " + std::to_string(a.length) + " bytes " + At(a.offset) + ": " +
                        a.kind + ": " + a.message);
    if (salvage && a.given_up_length != 0) {
      context.console.Out("  given up: " + GivenUp(a));
    }
  }
  for (const vhd::CheckFinding& f : report.remaining) {
    context.console.Out("remains: level " + std::to_string(f.level) + " " + At(f.offset) + ": " +
                        SeverityName(f.severity) + " " + f.kind + ": " + f.message);
  }
  for (const vhd::RepairAction& a : report.salvage_would) {
    context.console.Out("--salvage would write " + std::to_string(a.length) + " bytes " +
                        At(a.offset) + ": " + a.kind + ": " + a.message);
    if (a.given_up_length != 0) context.console.Out("  it would give up: " + GivenUp(a));
  }
  std::string summary = disk + ": ";
  if (report.actions.empty()) {
    summary += clean ? "nothing to repair" : "nothing can be repaired with certainty";
  } else {
    summary += std::to_string(report.actions.size()) +
               (report.actions.size() == 1 ? " repair" : " repairs") +
               (dry_run ? " planned, nothing written" : ", undo file " + report.undo_path);
  }
  if (!report.actions.empty() || !clean) {
    summary += clean ? (dry_run ? "; clean afterwards" : "; clean now") : "; errors remain";
  }
  if (!report.salvage_would.empty()) {
    summary += "; \"ktvhd repair --salvage " + disk + "\" would mend more, giving up what is "
               "listed";
  }
  if (report.file_size_after != report.file_size_before) {
    summary += "; file " + std::to_string(report.file_size_before) + " -> " +
               std::to_string(report.file_size_after) + " bytes";
  }
  context.console.Out(summary);
  return clean ? kExitSuccess : kExitFailed;
}

}  // namespace ktvhd_tool
