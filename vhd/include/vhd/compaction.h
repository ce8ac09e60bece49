// Full compaction of a dynamic or differencing image (level 0 of a chain).
//
// 1. Release: every allocated block the disk would read the same without
//    loses its table entry. In a dynamic disk that is a block whose present
//    sectors are all zeros (an unallocated block reads zeros). In a
//    differencing disk it is a block whose present sectors all equal what
//    the parent chain reads there (an unallocated block reads the parent),
//    so a zero block over parent data is kept. Without the parents open
//    (a chain opened without them) nothing is released: what the parent
//    reads is unknown.
// 2. Move: blocks from the end of the file go into the holes nearer its
//    start, highest block into lowest hole, never in front of the block
//    space's floor: the end of the header and table, and in a differencing
//    image of the spare locator room a later parent change writes into.
//    The floor comes from the header alone, so a run after an interrupted
//    one fills the same holes the interrupted one would have.
// 3. Shrink: the footer goes right behind the last block and the file is
//    cut there.
//
// Every step leaves a valid image that reads exactly like the original:
//   - a release is a table entry write (4 bytes in one sector), synced
//     before the freed space is reused;
//   - a move copies a block's bitmap and data into free space, syncs, and
//     only then points the table entry at the copy (the commit point); the
//     entry is synced before anything overwrites or cuts off the old place;
//   - the shrink writes the new footer (identical to the old one) at the
//     new end, syncs, then cuts the file, so the file always ends with a
//     valid footer; the copy at offset 0 never changes.
// So the chain opens after a crash at any point, reads the same, and
// running the compaction again finishes the job.
//
// Readers in other processes (a read-only attachment) learn of each change
// through LayoutGuard: every step that changes where data lives runs
// between BeginLayoutChange and EndLayoutChange, and between steps every
// table entry points at its block's data.
#pragma once

#include <cstdint>

#include "vhd/chain.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

class LayoutGuard {
 public:
  virtual ~LayoutGuard() = default;
  // Called before a step that changes where the image keeps its data; the
  // step runs only when it returns kOk.
  virtual Status BeginLayoutChange() = 0;
  virtual void EndLayoutChange() = 0;
};

struct CompactionResult {
  uint32_t released_blocks = 0;
  uint32_t moved_blocks = 0;
  uint64_t file_size_before = 0;
  uint64_t file_size_after = 0;
};

// Compacts level 0 of chain, which must be open for writing
// (kAccessDenied). A fixed image gives kInvalidType and an
// image with its saved-state flag set kInvalidState, both with
// nothing changed. guard may be null (no other reader to keep coherent);
// result may be null.
//
// progress counts each allocated block (bitmap and data) twice, once when
// it has been examined and once when it is where it stays (moved, released
// or left in place); the shrink ends the count. Stopped through it, the
// compaction ends between two steps (above) and returns
// kOperationAborted; result then says what was done.
Status CompactImage(Chain& chain, LayoutGuard* guard, CompactionResult* result,
                    const ProgressCallback& progress = {});

}  // namespace vhd
