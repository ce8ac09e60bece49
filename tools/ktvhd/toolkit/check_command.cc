// check: the engine's structural check of a disk and its chain, each
// finding with its level, file offset, what is wrong and whether repair can
// mend it.
#include <optional>
#include <string>
#include <vector>

#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "cli/progress_line.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"
#include "vhd/image_signature.h"

namespace ktvhd_tool {
namespace {

// Checked, and errors found. 1 (the check could not be done) and 2 (bad
// usage) are every command's; see the command table for why not 3.
constexpr int kExitFoundErrors = 4;

const char* SeverityName(vhd::FindingSeverity severity) {
  return severity == vhd::FindingSeverity::kError ? "error" : "warning";
}

std::string LevelLine(size_t index, const vhd::CheckedLevel& level, bool deep) {
  std::string line = "level " + std::to_string(index) + ": " + level.path + " (" + level.type;
  if (level.virtual_size != 0) line += ", " + HumanBytes(level.virtual_size);
  if (level.block_size != 0) {
    line += ", blocks of " + HumanBytes(level.block_size) + ", " +
            std::to_string(level.allocated_blocks) + " allocated";
  }
  line += ")";
  if (deep && level.block_size != 0) {
    line += ": " + std::to_string(level.zero_blocks) + " blocks read as zeros, " +
            HumanBytes(level.reclaimable_bytes) + " reclaimable";
  }
  return line;
}

}  // namespace

int RunCheck(const CommandContext& context) {
  if (context.args.Has("--progress") && !context.args.Has("--deep")) {
    return ReportUsageError(context.console, &context.definition,
                            "--progress goes with --deep: only the deep check reads the blocks");
  }
  std::string disk;
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], &disk)) {
    return ReportFailure(context, *failure);
  }
  if (MaybeFailure foreign = ForeignImageRefusal("check", disk, ForeignImageUse::kDisk)) {
    return ReportFailure(context, *foreign);
  }
  // No VHD footer at either end: nothing of a VHD to check, as for a file of
  // another format.
  vhd::ImageKind kind = vhd::ImageKind::kUnknown;
  if (vhd::IdentifyImageFile(vhd_env::DefaultEnv(), disk, &kind) == vhd::kOk &&
      kind == vhd::ImageKind::kUnknown) {
    Failure failure;
    failure.action = "check";
    failure.path = disk;
    failure.cause =
        "not a VHD: there is no VHD footer at its end or at its start (a raw image, or a VHD "
        "damaged beyond recognition); \"ktvhd convert " +
        ShellWord(disk) + " NEW.vhd\" makes a VHD of a raw image";
    return ReportFailure(context, failure);
  }
  // The check reads without locks anyway; -U says what that means here.
  ReadBesideAWriter(context, disk);
  vhd::CheckOptions options;
  options.deep = context.args.Has("--deep");
  vhd::CheckReport report;
  vhd::Status s;
  {
    std::optional<ProgressLine> line;
    vhd::ProgressCallback progress;
    if (context.args.Has("--progress")) {
      line.emplace("check");
      progress = [&line](uint64_t done, uint64_t total) {
        line->Update(done, total);
        return true;
      };
    }
    s = vhd::CheckDisk(vhd_env::DefaultEnv(), disk, options, &report, progress);
    if (s == vhd::kOk && line) line->Complete();
  }
  if (s != vhd::kOk)
    return ReportFailure(context, EngineFailure("check", disk, vhd::StatusCode(s)));
  const bool clean = !report.HasErrors();
  size_t repairable = 0;
  uint64_t total = 0;
  for (const vhd::CheckFinding& f : report.findings) {
    repairable += f.repairable ? f.count : 0;
    total += f.count;
  }

  if (context.args.json) {
    JsonArray levels;
    for (const vhd::CheckedLevel& level : report.levels) {
      JsonObject item;
      item.Text("path", level.path).Text("type", level.type).Number("file_size", level.file_size);
      item.Number("virtual_size", level.virtual_size).Number("block_size", level.block_size);
      item.Number("allocated_blocks", level.allocated_blocks);
      if (report.deep) {
        item.Number("zero_blocks", level.zero_blocks)
            .Number("reclaimable_bytes", level.reclaimable_bytes);
      }
      levels.Raw(item.Json());
    }
    JsonArray findings;
    for (const vhd::CheckFinding& f : report.findings) {
      JsonObject item;
      item.Number("level", f.level).Text("path", f.path).Number("offset", f.offset);
      item.Text("severity", SeverityName(f.severity))
          .Text("kind", f.kind)
          .Text("message", f.message);
      item.Number("count", f.count).Bool("salvageable", f.salvageable);
      item.Bool("repairable", f.repairable);
      findings.Raw(item.Json());
    }
    JsonObject json;
    json.Text("disk", disk).Bool("deep", report.deep).Bool("clean", clean);
    json.Raw("levels", levels.Json()).Raw("findings", findings.Json());
    context.console.Out(ResultJson(clean, json));
    return clean ? kExitSuccess : kExitFoundErrors;
  }
  for (size_t i = 0; i < report.levels.size(); ++i) {
    context.console.Out(LevelLine(i, report.levels[i], report.deep));
  }
  for (const vhd::CheckFinding& f : report.findings) {
    context.console.Out("  level " + std::to_string(f.level) + " at offset " +
                        std::to_string(f.offset) + " (" + Hex(f.offset) +
                        "): " + SeverityName(f.severity) + " " + f.kind + ": " + f.message +
                        (f.repairable    ? " (repairable)"
                         : f.salvageable ? " (not repairable; repair --salvage clears it)"
                                         : " (not repairable)"));
  }
  if (report.findings.empty()) {
    context.console.Out(disk + ": no problems found");
  } else {
    context.console.Out(
        disk + ": " + std::to_string(total) + (total == 1 ? " finding" : " findings") + ", " +
        std::to_string(repairable) + " repairable" + (clean ? " (warnings only)" : ""));
  }
  return clean ? kExitSuccess : kExitFoundErrors;
}

}  // namespace ktvhd_tool
