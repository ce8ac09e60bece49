// What the files of a disk and its chain say, read through the VHD engine
// (info's facts that need no virtual disk service): each level's footer
// and dynamic header, and whether each child's record of its parent agrees
// with the parent found. Plain types only: the tool's side that calls the
// library uses these without seeing the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/failure.h"

namespace ktvhd_tool {

struct LevelFacts {
  std::string path;  // the file, as the engine names it (its real path)
  std::string type;  // "fixed", "dynamic" or "differencing"
  // The file's identity on its system (on POSIX its device and inode), as
  // the engine opened it: what an attachment record names.
  uint64_t file_device = 0;
  uint64_t file_inode = 0;
  std::string identifier;
  uint64_t virtual_size = 0;
  uint64_t file_size = 0;
  // Sparse disks only (0 for fixed ones).
  uint32_t block_size = 0;
  uint32_t block_count = 0;
  uint32_t allocated_blocks = 0;
  // The bytes of the file the disk's structures take: a fixed disk's data
  // and footer; a sparse disk's footer and its copy, dynamic header, block
  // table, parent locators, and each allocated block with its bitmap.
  uint64_t allocated_bytes = 0;
  // What the host file system has allocated for the file (filled in by
  // the tool's side, AllocatedOnHost); unknown when it cannot be read.
  bool host_allocated_known = false;
  uint64_t host_allocated_bytes = 0;
  int64_t created = 0;              // the footer's time stamp, in Unix seconds
  std::string creator_application;  // four characters ("win ", "qemu")
  uint32_t creator_version = 0;     // major in the high 16 bits
  std::string creator_host_os;      // four characters ("Wi2k", "Mac ")
  // Differencing disks: what the disk records of its parent.
  std::string parent_identifier;
  int64_t parent_timestamp = 0;  // Unix seconds
  // The first place the disk records for its parent, as the engine tries
  // them (what the library answers as its parent path); empty when it
  // records none.
  std::string parent_location;
  // When the next level is this disk's parent: the parent file's
  // modification time, which the parent time stamp records when the child
  // is linked to it; false when it could not be read.
  bool parent_modified_known = false;
  int64_t parent_modified = 0;  // Unix seconds, truncated as it is recorded
};

struct ChainFacts {
  // The disk first, then each parent found, in order.
  std::vector<LevelFacts> levels;
  // Whether the last level is a base disk (fixed or dynamic).
  bool complete = false;
  // Why the chain stops short, as the tool reports a failure: the parent
  // file it stops at (break_path, empty when no file is named) and, when
  // that file is a disk of another identifier, that identifier.
  MaybeFailure chain_break;
  std::string break_path;
  std::string break_identifier;
};

// Reads the facts of the disk in file and of its chain, opening every file
// read-only without locks. Fails only when file itself does not open as a
// disk; a chain that stops short is described in facts.
MaybeFailure ReadChainFacts(const std::string& file, ChainFacts* facts);

// The two halves of ReadChainFacts, for a caller that looks at the first
// one's facts before it goes on. The first opens each file of the chain
// once: 0 with the facts when the engine opens the whole chain, else the
// number of the engine's status refusing it. The second takes that
// refusal and walks the chain one level at a time, to show where it stops.
uint32_t ReadWholeChainFacts(const std::string& file, ChainFacts* facts);
MaybeFailure ReadChainFactsLevelByLevel(const std::string& file, uint32_t refusal,
                                        ChainFacts* facts);

// Whether a level's recorded parent time stamp agrees with its parent's
// file (the next level's).
bool ParentTimestampAgrees(const LevelFacts& level);

}  // namespace ktvhd_tool
