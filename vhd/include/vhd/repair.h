// Repair of a disk's own file: the faults the check (check.h) marks
// repairable, mended from what the file still holds, and nothing else.
//
//   - the footer copy at offset 0 of a dynamic or differencing disk,
//     damaged or different, is rewritten from the footer at the end;
//   - a damaged or missing footer at the end is rebuilt from the copy at
//     offset 0, once the header and the table it describes are readable:
//     in the last sector when no block lies there (the footer's own
//     place), else appended after the end (a file cut after, or inside,
//     its last block keeps every byte it still has);
//   - in a file without its footer at the end (a cut file), each table
//     entry whose block does not lie entirely inside the file is cleared:
//     that range then reads as zeros, or as the parent;
//   - a footer or a dynamic header that is wrong only in its checksum gets
//     its checksum recomputed (a fixed disk's footer only when its size
//     agrees with the file).
//
// Nothing else is touched: a fixed disk without a footer, overlapping or
// misplaced blocks, entries past the end of a file that has its footer,
// a lone footer wrong in its checksum, and damage of the parents are
// reported as remaining; what of it a salvage would mend, and what that
// gives up, is reported beside.
//
// A salvage (RepairOptions::salvage) mends besides what cannot be right,
// giving up the data it stood for (each given up virtual range is in its
// action):
//   - an entry whose block ends past the end of block space of a file
//     whose footer at the end is sound is cleared;
//   - an entry whose block overlaps the footer copy, the header, the table
//     or a locator is cleared (the metadata keeps its bytes);
//   - of blocks that overlap, the one on the grid most blocks share
//     (offsets a whole number of blocks apart; on a tie, the grid of a
//     first block right after the metadata) keeps its bytes; of two on it, or two off it, the one first in the file, and
//     of two entries on one block the lower block number; the others are
//     cleared;
//   - a lone footer (a fixed disk's, or one without its copy) wrong only
//     in its checksum gets a new one, its fields kept as found (a fixed
//     disk's only when its size agrees with the file): if the damage lay
//     in its identifier, a child no longer opens until set-parent.
// A header whose table the rest of the file does not vouch for is never
// blessed: that would change what every block reads. A repair that would
// weigh more than 4 Mi table entries for clearing, or need an undo file
// larger than 64 MiB, is refused with kNotSupported before it
// writes anything.
//
// Before the first byte of the disk changes, every sector the repair
// overwrites, and the file's length, are saved to the undo file
// (RepairUndoPath), written under a temporary name, synced and renamed
// into place. UndoRepair puts them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vhd/check.h"
#include "vhd/env.h"
#include "vhd/status.h"

namespace vhd {

struct RepairAction {
  uint64_t offset = 0;  // where the repair writes in the disk's file
  uint64_t length = 0;  // how many bytes
  // A short stable name: "footer-copy-rewritten", "footer-rebuilt",
  // "footer-checksum", "header-checksum", "entry-cleared".
  std::string kind;
  std::string message;  // what it writes and why that is certain
  // A cleared entry: the virtual range given up, which now reads as zeros
  // or (given_up_reads_parent) as the parent.
  uint64_t given_up_offset = 0;
  uint64_t given_up_length = 0;
  bool given_up_reads_parent = false;
};

struct RepairOptions {
  // Plan and report only: nothing is written, no undo file is made.
  bool dry_run = false;
  // Mend also what cannot be right, giving up what it held (see above).
  bool salvage = false;
};

struct RepairReport {
  std::string undo_path;
  std::vector<CheckFinding> findings_before;  // the check of the chain before
  std::vector<RepairAction> actions;          // in the order they are written
  // Without salvage: what a salvage would write besides, had it been asked
  // for (nothing of it is written).
  std::vector<RepairAction> salvage_would;
  // The check of the chain as repaired (with dry_run: as it would be).
  std::vector<CheckFinding> remaining;
  uint64_t file_size_before = 0;
  uint64_t file_size_after = 0;
  // Whether the undo file was made: from then on the disk may change, and
  // after a failure UndoRepair puts it back.
  bool undo_written = false;
  // Whether no error remains.
  bool Clean() const;
};

// DISK.repair-undo
std::string RepairUndoPath(const std::string& disk_path);

// Repairs the disk at path (its own file; parents are only checked).
// Holds the file exclusively meanwhile (kSharingViolation when it is
// attached or open elsewhere; a dry run takes a shared hold). Refuses with
// kFileExists while an undo file of an earlier repair exists: undo
// that repair, or remove the file to keep it. A failure after the undo
// file was made leaves it in place, and UndoRepair restores the disk.
Status RepairDisk(Env& env, const std::string& path, const RepairOptions& options,
                  RepairReport* report);

struct UndoReport {
  std::string undo_path;
  size_t ranges_restored = 0;
  uint64_t file_size_before = 0;  // the disk's length as repaired
  uint64_t file_size_after = 0;   // its length as restored
};

// Puts back what the repair recorded in the disk's undo file, syncs, and
// removes the undo file. kFileNotFound (for the undo file) when
// there is none, kFileCorrupt when it does not decode, and
// kInvalidData when the disk no longer holds what the repair wrote
// (nor what it found): nothing is written then.
Status UndoRepair(Env& env, const std::string& path, UndoReport* report);

}  // namespace vhd
