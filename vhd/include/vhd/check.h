// Structural check of a disk and its chain, level by level, without
// trusting any structure before it is checked: each level's file is read
// on its own (no image is loaded), so a damaged file is described rather
// than refused. The checks are those a reader relies on: both footer
// copies valid and identical; checksums, versions, data offsets and
// header fields; the table's size against the disk size; every table
// entry inside the file, clear of the metadata and of every other block
// (entries sorted by offset, one pass); locators inside the file and
// readable; a parent present with the identifier and size the child
// records. The deep check also reads every allocated block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vhd/env.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

enum class FindingSeverity {
  kError,    // a reader would fail, or read something other than was written
  kWarning,  // readable as is, but not as the disk's writer left it
};

struct CheckFinding {
  size_t level = 0;     // 0: the disk itself, 1: its parent, ...
  std::string path;     // the level's file
  uint64_t offset = 0;  // where in that file the fault lies
  std::string kind;     // a short stable name, "tail-footer-checksum"
  std::string message;  // what is wrong, for a person
  FindingSeverity severity = FindingSeverity::kError;
  // Whether the fault can be mended with certainty from what the file
  // still holds (a footer from its copy, a cut file's tail, a checksum of
  // an otherwise consistent structure).
  bool repairable = false;
  // Whether a salvage (repair.h) mends it, giving up what the structure
  // held: an entry past the end, over the metadata or over another block,
  // a lone footer wrong only in its checksum.
  bool salvageable = false;
  // How many faults the finding stands for. A level reports the first few
  // of each kind one by one, then one finding for all the rest of that
  // kind: its count says how many, its offset and message are the first
  // of them. So a report stays as small as a person can read, however
  // many entries a damaged table holds.
  uint64_t count = 1;
};

// The findings of one kind a level reports one by one before the rest are
// counted in one.
constexpr size_t kFindingsOfAKindListed = 8;

struct CheckedLevel {
  std::string path;
  std::string type;  // "fixed", "dynamic", "differencing" or "unknown"
  uint64_t file_size = 0;
  uint64_t virtual_size = 0;
  uint32_t block_size = 0;
  uint32_t allocated_blocks = 0;
  // Deep check only: allocated blocks whose present sectors all read zero
  // (a dynamic disk would read the same without them) and their bytes.
  uint32_t zero_blocks = 0;
  uint64_t reclaimable_bytes = 0;
};

struct CheckOptions {
  bool deep = false;
  bool follow_parents = true;
};

struct CheckReport {
  std::vector<CheckedLevel> levels;
  std::vector<CheckFinding> findings;
  bool deep = false;
  // True when some finding is an error.
  bool HasErrors() const;
};

// Checks the disk at path and, unless told not to, its parents. Opens every
// file read-only without locks. Fails only when the disk's own file cannot
// be opened or read; everything else becomes a finding.
//
// progress (the deep check only) counts the bytes of the allocated blocks
// read, of every level of the chain: the structure of the whole chain is
// checked first, then its blocks are read. Stopped through it, the check
// returns kOperationAborted with the report as far as it came.
Status CheckDisk(Env& env, const std::string& path, const CheckOptions& options,
                 CheckReport* report, const ProgressCallback& progress = {});

}  // namespace vhd
