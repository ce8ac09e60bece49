// Merging a level of a chain that is open and in use (its top attached or
// served, read and written on other threads) into the level's parent, or
// deeper, without closing the chain.
//
// Level L (1 <= L, below the top) and the depth - 1 levels under it are
// the sources; level T = L + depth is the target. What the sources hold
// is copied into T with the data L reads there (the offline merge's copy
// and crash order, merge.h). The chain reads every sector as before all
// the while: each sector T gains is one a source holds, so a source still
// shadows it in every read; reads of the sectors no source holds reach T
// through the chain's own view of T, whose blocks and bits for those
// sectors the copy never changes. T is written through a second, writable
// open of its file that holds the exclusive image lock for as long as the
// copy runs (the chain's own open of T gives up its shared lock meanwhile
// and takes it back afterwards), so no other process reads or writes T
// while it changes; one that holds it already makes the merge fail with
// kSharingViolation before anything is written.
//
// Then the switch: the level above L (L - 1) is re-pointed at T (its
// parent locators, parent identifier and parent time stamp) through a
// switch record beside it, so that no torn header write can leave it
// unopenable (src/parent_switch.h has the order), and the chain drops the
// sources and closes their files, which stay on disk for the caller to
// remove. The switch runs alone: it waits for every chain call in flight,
// and guard (when given) is told before it starts and after it ends, for
// users that read levels' files outside the chain's calls (extents
// MapExtents handed out name levels by index, and the indices below L
// move up by depth).
//
// During the merge a caller may read, write (writes go to the top as
// always), flush and map extents through the chain from any thread. It
// must not close or destroy the chain, nor change its metadata or run the
// offline merge or a resize on it. The progress callback runs on the
// merging thread.
//
// Crash guarantee: a crash at any point leaves either the old chain (L
// still the parent of L - 1; T holds extra copies nobody reads) or the new
// one (L - 1 over T), both reading exactly what the chain read before,
// plus what was written to the top. The new chain is real once the switch's
// header write has reached the disk in either of its sectors. After a
// failure or a stop, running the merge again finishes the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vhd/chain.h"
#include "vhd/compaction.h"
#include "vhd/env.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

struct OnlineMergeOptions {
  // How many levels, from L down, go into the level below them.
  uint32_t depth = 1;
  // Told before and after the switch; may be null.
  LayoutGuard* guard = nullptr;
  // Bytes of the virtual disk gone through, the virtual size in all (the
  // last report comes after the switch). Stopped through it, the merge
  // ends between two copies, the chain unchanged, with kOperationAborted.
  ProgressCallback progress;
};

struct OnlineMergeResult {
  // Whether the switch was made: the disks hold the new chain (also when
  // closing a dropped level failed afterwards).
  bool switched = false;
  // The files of the levels the chain dropped, for the caller to remove.
  std::vector<std::string> left;
};

// Merges level `level` of chain as above; result (may be null) says what
// became of the chain. kInvalidParameter for the top
// (level 0) or a level (or depth) past the chain's base; kAccessDenied
// for a chain opened without locks; kBusy while another merge runs on
// the same chain. File errors are passed on; before the switch the chain
// is then unchanged, and a failed switch leaves it reading as before.
Status MergeLevelInOpenChain(Chain& chain, size_t level, const OnlineMergeOptions& options = {},
                             OnlineMergeResult* result = nullptr);

// The level of chain whose file path names (the same file, however it is
// named): kInvalidParameter when no level is, open errors passed on.
Status FindChainLevel(Env& env, Chain& chain, const std::string& path, size_t* level);

// The disks among `names` (entries of the folder of chain level `level`'s
// file, as the caller listed them) that record that level as their parent
// (its identifier, and its size), the chain's own levels left out: other
// chains over the level, which a merge of it would leave reading another
// disk. Entries that do not open as disks are skipped.
Status FindOtherChildren(Env& env, Chain& chain, size_t level,
                         const std::vector<std::string>& names, std::vector<std::string>* children);

}  // namespace vhd
