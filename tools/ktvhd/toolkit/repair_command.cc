// repair: the engine's repair of a disk's own file, each action with its
// offset and reason, what remains afterwards, and the undo of a repair
// from the disk's undo file.
#include <string>
#include <vector>

#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/repair.h"
#include "vhd_env/default_env.h"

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

std::string RepairJson(const std::string& disk, const vhd::RepairOptions& options,
                       const vhd::RepairReport& report) {
  const bool wrote = !options.dry_run && !report.actions.empty();
  JsonObject json;
  json.Text("disk", disk).Bool("dry_run", options.dry_run).Bool("clean", report.Clean());
  json.TextOrNull("undo_file", wrote ? &report.undo_path : nullptr);
  json.Number("file_size_before", report.file_size_before)
      .Number("file_size_after", report.file_size_after);
  json.Raw("findings_before", FindingsJson(report.findings_before));
  json.Raw("actions", ActionsJson(report.actions)).Bool("salvage", options.salvage);
  if (!options.salvage) json.Raw("salvage_would", ActionsJson(report.salvage_would));
  json.Raw("remaining", FindingsJson(report.remaining));
  return ResultJson(report.Clean(), json);
}

// "DISK: 2 repairs, undo file ...; clean now; ...": the report's last line.
std::string RepairSummary(const std::string& disk, bool dry_run, const vhd::RepairReport& report) {
  const bool clean = report.Clean();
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
  return summary;
}

std::vector<std::string> RepairLines(const std::string& disk, const vhd::RepairOptions& options,
                                     const vhd::RepairReport& report) {
  std::vector<std::string> lines;
  const std::string verb = options.dry_run ? "would write" : "wrote";
  for (const vhd::RepairAction& a : report.actions) {
    lines.push_back(verb + " " + std::to_string(a.length) + " bytes " + At(a.offset) + ": " +
                    a.kind + ": " + a.message);
    if (options.salvage && a.given_up_length != 0) lines.push_back("  given up: " + GivenUp(a));
  }
  for (const vhd::CheckFinding& f : report.remaining) {
    lines.push_back("remains: level " + std::to_string(f.level) + " " + At(f.offset) + ": " +
                    SeverityName(f.severity) + " " + f.kind + ": " + f.message);
  }
  for (const vhd::RepairAction& a : report.salvage_would) {
    lines.push_back("--salvage would write " + std::to_string(a.length) + " bytes " +
                    At(a.offset) + ": " + a.kind + ": " + a.message);
    if (a.given_up_length != 0) lines.push_back("  it would give up: " + GivenUp(a));
  }
  lines.push_back(RepairSummary(disk, options.dry_run, report));
  return lines;
}

int RunRepair(const CommandContext& context) {
  vhd::RepairOptions options;
  options.dry_run = context.args.Has("--dry-run");
  options.salvage = context.args.Has("--salvage");
  const bool undo = context.args.Has("--undo");
  if (undo && (options.salvage || options.dry_run)) {
    return ReportUsageError(context.console, &context.definition,
                            std::string(options.salvage ? "--salvage" : "--dry-run") +
                                " plans a repair; it does not go with --undo");
  }
  std::string disk;
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], &disk)) {
    return ReportFailure(context, *failure);
  }
  if (MaybeFailure foreign = ForeignImageRefusal("repair", disk, ForeignImageUse::kDisk)) {
    return ReportFailure(context, *foreign);
  }
  if (undo) return RunUndo(context, disk);
  vhd::RepairReport report;
  if (vhd::Status s = vhd::RepairDisk(vhd_env::DefaultEnv(), disk, options, &report);
      s != vhd::kOk) {
    Failure failure = RepairFailure("repair", disk, s);
    if (report.undo_written) {
      failure.hint = "the disk may be repaired in part: \"ktvhd repair --undo " + disk +
                     "\" puts back what " + report.undo_path + " recorded";
    }
    return ReportFailure(context, failure);
  }
  if (context.args.json) {
    context.console.Out(RepairJson(disk, options, report));
  } else {
    for (const std::string& line : RepairLines(disk, options, report)) context.console.Out(line);
  }
  return report.Clean() ? kExitSuccess : kExitFailed;
}

}  // namespace

CommandDefinition RepairCommand() {
  return CommandDefinition{
      "repair",
      RunRepair,
      {"DISK [--dry-run] [--salvage]", "DISK --undo"},
      "mend what check finds repairable in a disk's file, or undo that",
      {"Mends the faults of DISK's own file that \"ktvhd check\" marks repairable, and only "
       "those: each can be mended with certainty from what the file still holds (see \"Repair "
       "rules\" in the manual). It never invents data: a block cut off by a truncation is "
       "cleared, so its range reads as zeros or as the parent, and never rebuilt. Each action "
       "printed gives the offset and length it writes, what it writes and why; the findings "
       "that remain follow. Parents are checked but never written.",
       "Before it writes anything, every range it overwrites and the file's length are saved "
       "to DISK.repair-undo, which is complete and synced before the first byte of DISK "
       "changes. --undo puts those bytes and the length back, once it has made sure DISK "
       "still holds what the repair wrote (or what it found), and removes the undo file. A "
       "repair while an undo file exists is refused: undo first, or remove the file to keep "
       "the repair. If a repair is interrupted (a crash, a full disk), --undo restores the "
       "disk as it was.",
       "--salvage mends also what cannot be right (see \"Salvage\" in the manual): it clears "
       "table entries whose blocks cannot be where they point, and lists each virtual range "
       "given up; the undo file puts them back as with any repair. Without it, a repair that "
       "finds such damage lists what a salvage would write and give up.",
       "--dry-run plans the same repair and prints the same report without writing anything. "
       "The disk must not be in use: like merge and compact, repair refuses a disk that is "
       "attached or open for writing elsewhere. The exit status is 0 when no error remains "
       "afterwards (or there was nothing to do), 1 when something remains that repair cannot "
       "mend or the repair failed."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--dry-run", nullptr, "plan and report, write nothing"},
       {"--salvage", nullptr, "also clear what cannot be right, listing what is given up"},
       {"--undo", nullptr, "put back what the last repair of DISK overwrote"}},
      {"ktvhd repair /srv/vm/base.vhd --dry-run", "ktvhd repair /srv/vm/base.vhd",
       "ktvhd repair /srv/vm/base.vhd --undo", "ktvhd repair /srv/vm/child.vhd --json"},
      {"disk: the disk's file", "dry_run: whether --dry-run was given",
       "clean: true when no error remains (as \"ok\")",
       "undo_file: the undo file written, or null (dry run, nothing to do)",
       "file_size_before, file_size_after: the file's length before and after",
       "findings_before: the check's findings before, as \"ktvhd check --json\" gives them",
       "actions: per action: offset, length, kind, message, and for a cleared entry "
       "given_up_offset, given_up_length and reads_as (\"zeros\" or \"parent\")",
       "salvage_would: without --salvage, the actions a salvage would add, as actions",
       "remaining: the check's findings afterwards",
       "with --undo instead: disk, undo (true), undo_file, ranges_restored, file_size_before, "
       "file_size_after"},
      nullptr,
      {"`ktvhd repair` writes only what follows from the file itself; \"ktvhd check\" marks a "
       "finding repairable exactly when one of these rules mends it. Repairs are planned against "
       "the check of the file as it would be afterwards, so a mend that uncovers more (a footer "
       "rebuilt lets the table be checked) is followed by the mends it reveals.",
       "**Footer copy** (`footer-copy-damaged`, `footer-copy-differs`; dynamic and differencing "
       "disks): the 512 bytes at offset 0 are rewritten from the valid footer at the end. Certain "
       "because the copy is by definition a byte copy of that footer.",
       "**Footer at the end** (`footer-damaged` with a valid copy): rebuilt from the copy at "
       "offset 0, once the header and the block table the copy describes are readable (they tell "
       "where the blocks end). It goes into the file's last sector when no structure and no block "
       "the table names lies there (the footer's own place, damaged or cut), and otherwise after "
       "the end of the file, so that no byte of any block, even one cut short, is overwritten. "
       "Certain because the copy is valid and its place holds nothing else.",
       "**Entries past the end of a cut file** (`entry-past-end` in a file without its footer at "
       "the end): the table entry of a block that does not lie entirely inside the file is "
       "cleared, and each one is listed; its range then reads as zeros (dynamic) or as the "
       "parent (differencing). The block's data is gone with the cut; nothing of it is "
       "invented. An entry past the end of a file that still has its footer is another fault "
       "(the entry itself is wrong, and nothing tells where the block is): not repaired.",
       "**Checksums** (`footer-damaged` or `header-damaged` whose only fault is the checksum): "
       "the checksum is recomputed only where the rest of the file vouches for every field it "
       "covers: a footer whose copy at offset 0 holds the same bytes; a dynamic header whose "
       "table lies in the sector after it, is as long as the disk's size needs and holds "
       "together, and (for a child) whose parent carries the identifier it records. A lone "
       "footer (a fixed disk's, or one whose copy is gone) is left to --salvage: its identifier, "
       "which children record, could be the damaged field.",
       "**Salvage** (`repair --salvage`) also clears what cannot be right, giving up what it "
       "held, and lists each virtual range that then reads as zeros (or as the parent): an "
       "entry past the end of block space of a file whose footer is sound; an entry whose block "
       "overlaps the footer copy, the header, the table or a locator (the metadata keeps its "
       "bytes); of blocks that overlap, the one on the grid most blocks share keeps its bytes "
       "(offsets a whole number of blocks apart; on a tie, the grid of a first block right after "
       "the metadata), of two on it or two off it the one first in the file, and of two entries "
       "on one block the lower block number; the others are cleared. A lone footer wrong only in "
       "its checksum gets a new one with its fields as found (a fixed disk's only when its size "
       "is the file's data size): if the damage lay in its identifier, a child no longer opens "
       "until `ktvhd set-parent` points it here again. A header the rest of the file does not "
       "vouch for is never blessed, since that would change what every block reads. A plain "
       "repair that finds such damage says what a salvage would write and give up.",
       "**Never repaired**: a fixed disk without a valid footer (nothing else records its size "
       "and identity), blocks that overlap each other or the metadata (which block owns the "
       "bytes cannot be known; an overlapping entry is cleared only when it is also past the end "
       "of a cut file, and then listed), tables too small for the disk, headers or tables outside "
       "the file, locators, and every level below DISK.",
       "The undo file DISK.repair-undo holds, for every sector range the repair writes, the bytes "
       "found there and the bytes written, the file's length before and after, the disk's "
       "identifier and a CRC-32 over all of it. It is written under a temporary name, synced, "
       "renamed and its folder synced before the disk is written; the disk's writes follow in "
       "order (entries cleared, then the footer that makes a cut file whole), each step synced. "
       "A crash or a full disk during a repair leaves the disk as it was (without an undo file), "
       "or repaired, or part way there with nothing but repairable faults; with the undo file, "
       "`ktvhd repair --undo` gives back its old bytes exactly.",},
  };
}

}  // namespace ktvhd_tool
