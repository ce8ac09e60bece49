// check: the engine's structural check of a disk and its chain, each
// finding with its level, file offset, what is wrong and whether repair can
// mend it.
#include <optional>
#include <string>
#include <vector>

#include "engine_progress.h"
#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/check.h"
#include "vhd/image_signature.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {
namespace {

// Checked, and errors found. 1 (the check could not be done) and 2 (bad
// usage) are every command's; see the command table for why not 3.
constexpr int kExitFoundErrors = 4;

// Any severity other than kError reads as "warning". The text and JSON reports both take the word
// from here, so they can't differ on it.
const char* SeverityName(vhd::FindingSeverity severity) {
  return severity == vhd::FindingSeverity::kError ? "error" : "warning";
}

// The index is the level's place in report.levels. A level of type "dynamic" with 40 GiB, 2 MiB
// blocks and 12 of them allocated reads "level 0: PATH (dynamic, 40 GiB, blocks of 2 MiB, 12
// allocated)".
std::string LevelLine(size_t index, const vhd::CheckedLevel& level, bool deep) {
  std::string line = "level " + std::to_string(index) + ": " + level.path + " (" + level.type;
  // A size of 0 is left out, so the line never shows "0 B" as if it were a measured size.
  if (level.virtual_size != 0) line += ", " + HumanBytes(level.virtual_size);
  if (level.block_size != 0) {
    line += ", blocks of " + HumanBytes(level.block_size) + ", " +
            std::to_string(level.allocated_blocks) + " allocated";
  }
  line += ")";
  // The block figures need both a deep check and a block size. The JSON report asks only for the
  // deep check, so there a level without blocks still carries both numbers.
  if (deep && level.block_size != 0) {
    line += ": " + std::to_string(level.zero_blocks) + " blocks read as zeros, " +
            HumanBytes(level.reclaimable_bytes) + " reclaimable";
  }
  return line;
}

// No VHD footer at either end: nothing of a VHD to check, as for a file of
// another format.
MaybeFailure NoVhdRefusal(const std::string& disk) {
  vhd::ImageKind kind = vhd::ImageKind::kUnknown;
  // A failed look is not reported here but left to the CheckDisk call that follows, which returns
  // a status of its own. A file of any recognised kind passes too: only kUnknown is refused.
  if (vhd::IdentifyImageFile(vhd_env::DefaultEnv(), disk, &kind) != vhd::kOk ||
      kind != vhd::ImageKind::kUnknown) {
    return std::nullopt;
  }
  Failure failure;
  failure.action = "check";
  failure.path = disk;
  failure.cause =
      "not a VHD: there is no VHD footer at its end or at its start (a raw image, or a VHD "
      "damaged beyond recognition); \"ktvhd convert " +
      ShellWord(disk) + " NEW.vhd\" makes a VHD of a raw image";
  return failure;
}

std::string ReportJson(const std::string& disk, const vhd::CheckReport& report) {
  JsonArray levels;
  for (const vhd::CheckedLevel& level : report.levels) {
    JsonObject item;
    item.Text("path", level.path).Text("type", level.type).Number("file_size", level.file_size);
    item.Number("virtual_size", level.virtual_size).Number("block_size", level.block_size);
    item.Number("allocated_blocks", level.allocated_blocks);
    // Without --deep the two keys are absent rather than 0, so a script can tell "not measured"
    // from "no zero blocks".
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
    item.Text("severity", SeverityName(f.severity)).Text("kind", f.kind).Text("message", f.message);
    item.Number("count", f.count).Bool("salvageable", f.salvageable);
    item.Bool("repairable", f.repairable);
    findings.Raw(item.Json());
  }
  // Clean means no errors, not an empty findings array: a disk with warnings alone gives clean
  // true and still lists them. The same value goes to ResultJson, so it and "ok" agree.
  const bool clean = !report.HasErrors();
  JsonObject json;
  json.Text("disk", disk).Bool("deep", report.deep).Bool("clean", clean);
  json.Raw("levels", levels.Json()).Raw("findings", findings.Json());
  return ResultJson(clean, json);
}

// Levels come first, then one line per finding, then a summary that starts with the disk's path.
std::vector<std::string> ReportLines(const std::string& disk, const vhd::CheckReport& report) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < report.levels.size(); ++i) {
    lines.push_back(LevelLine(i, report.levels[i], report.deep));
  }
  // Both sums add up f.count, not the number of entries, because one finding can stand for many.
  // Eight findings of count 1 and a ninth of count 12 print nine lines but total 20.
  size_t repairable = 0;
  uint64_t total = 0;
  for (const vhd::CheckFinding& f : report.findings) {
    repairable += f.repairable ? f.count : 0;
    total += f.count;
    // The offset is given in decimal and hex, as in "at offset 512 (0x200)". Repairable is tested
    // before salvageable, so a finding that is both is shown as repairable and the --salvage
    // remark is kept for those repair alone can't mend.
    lines.push_back("  level " + std::to_string(f.level) + " at offset " +
                    std::to_string(f.offset) + " (" + Hex(f.offset) +
                    "): " + SeverityName(f.severity) + " " + f.kind + ": " + f.message +
                    (f.repairable    ? " (repairable)"
                     : f.salvageable ? " (not repairable; repair --salvage clears it)"
                                     : " (not repairable)"));
  }
  if (report.findings.empty()) {
    lines.push_back(disk + ": no problems found");
  } else {
    // Three warnings, one of them repairable, end as "DISK: 3 findings, 1 repairable (warnings
    // only)".
    lines.push_back(disk + ": " + std::to_string(total) + (total == 1 ? " finding" : " findings") +
                    ", " + std::to_string(repairable) + " repairable" +
                    (report.HasErrors() ? "" : " (warnings only)"));
  }
  return lines;
}

// Refusals come in order of cost: usage first, then the path, then what kind of file it is, and
// only then the engine's check. Each one returns at once, so a report is printed only for a check
// that ran to its end.
int RunCheck(const CommandContext& context) {
  if (context.args.Has("--progress") && !context.args.Has("--deep")) {
    return ReportUsageError(context.console, &context.definition,
                            "--progress goes with --deep: only the deep check reads the blocks");
  }
  // This holds the file a link leads to, not the argument as typed. Messages and the JSON "disk"
  // key name that file.
  std::string disk;
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], &disk)) {
    return ReportFailure(context, *failure);
  }
  // NoVhdRefusal acts only on files of unknown kind, so a recognised foreign image has to be
  // caught by this call.
  if (MaybeFailure foreign = ForeignImageRefusal("check", disk, ForeignImageUse::kDisk)) {
    return ReportFailure(context, *foreign);
  }
  if (MaybeFailure refusal = NoVhdRefusal(disk)) return ReportFailure(context, *refusal);
  // The check reads without locks anyway; -U says what that means here.
  ReadBesideAWriter(context, disk);
  vhd::CheckOptions options;
  options.deep = context.args.Has("--deep");
  vhd::CheckReport report;
  // The report is filled through the pointer while the lambda runs, and is read only after the
  // status has been tested.
  const vhd::Status s = WithProgress(context, "check", [&](const vhd::ProgressCallback& progress) {
    return vhd::CheckDisk(vhd_env::DefaultEnv(), disk, options, &report, progress);
  });
  // kOk says the check could be done, not that the disk is sound. Damage is found in the report
  // and leads to exit status 4, while a failed check ends here.
  if (s != vhd::kOk)
    return ReportFailure(context, EngineFailure("check", disk, vhd::StatusCode(s)));
  if (context.args.json) {
    context.console.Out(ReportJson(disk, report));
  } else {
    for (const std::string& line : ReportLines(disk, report)) context.console.Out(line);
  }
  // Warnings alone still exit with success, in line with "clean" in the JSON.
  return report.HasErrors() ? kExitFoundErrors : kExitSuccess;
}

}  // namespace

// The help text repeats facts kept elsewhere: the JSON keys of ReportJson, the exit statuses of
// RunCheck and kExitFoundErrors. A change to one of those needs the matching string changed here.
CommandDefinition CheckCommand() {
  // The values are matched to the fields by position, so a string put in the wrong place can still
  // compile and show up under another heading.
  return CommandDefinition{
      "check",
      RunCheck,
      {"DISK [--deep [-p]]"},
      "check the structure of a disk and of every disk below it",
      {"Reads each level of the chain as it is on disk, without trusting any structure "
       "before checking it: both footer copies (valid and identical), checksums, format "
       "versions, data offsets, the dynamic header, the block table's size against the disk "
       "size, every table entry (inside the file, clear of the header, the table, the "
       "locators and every other block), the parent locators, and the parent: present, with "
       "the identifier and size the child records.",
       "With --deep it also reads every allocated block, reports present sectors of a "
       "differencing disk that all read as zeros (they hide the parent's data) and counts "
       "the blocks that read as zeros: the bytes compaction could give back.",
       "Each finding gives the level, the offset in that level's file, what is wrong, and "
       "whether a repair could mend it from what the file still holds. The exit status tells "
       "a disk found damaged from one that could not be checked (see below).",
       kProgressNote},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--deep", nullptr, "also read every allocated block"},
       kForceShareOption,
       {"--progress", nullptr,
        "with --deep: show the progress of the block reads on standard error", "-p"}},
      {"ktvhd check /srv/vm/child.vhd", "ktvhd check /srv/vm/base.vhd --deep --json"},
      {"disk: the disk's file", "deep: whether --deep was given",
       "clean: true when no error was found (as \"ok\")",
       "levels: per level: path, type, file_size, virtual_size, block_size, "
       "allocated_blocks; with --deep also zero_blocks and reclaimable_bytes",
       "findings: per finding: level, path, offset, severity (\"error\" or \"warning\"), "
       "kind, message, count, repairable, salvageable; a level lists the first 8 findings "
       "of a kind one by one, then one with the count of the rest"},
      "0 when the chain was checked and no error was found (warnings alone are no error); "
      "1 when it could not be checked: the file is missing or cannot be read, holds another "
      "image format, or is not a VHD at all (no VHD footer at its end or at its start); 2 for "
      "bad usage; 4 when it was checked and errors were found, in DISK or in a disk below it "
      "(a missing parent among them). qemu-img check says 1 and 2 for the first and the last; "
      "2 is every ktvhd command's usage error, and 3, which qemu-img gives for leaked "
      "clusters alone, is left unused so that a script reading it that way never takes a "
      "damaged VHD for a sound one.",
  };
}

}  // namespace ktvhd_tool
