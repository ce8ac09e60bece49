// Merging a differencing disk into one of its ancestors.
//
// Merge depth d copies what levels 0 .. d-1 of the chain hold into level d
// (the target): every sector whose bitmap bit is set in at least one of
// those levels is written to the target with the data the child (level 0)
// reads there, so the child's data wins over the levels in between.
// Afterwards the target reads exactly as the child read before. Sectors no
// source level holds are not touched, so the target keeps what it had
// there, which is what the child read there anyway.
//
// What is copied: only sectors present in a source level, in runs, each
// copied from the source file to the target file in one File::CopyRangeFrom
// (so a full block goes across in one piece, inside the kernel where the
// environment can). The merge first counts the blocks the target will
// gain and announces them, so that the target reserves their room in one
// step. The target allocates blocks with its usual crash-safe ordering and
// is flushed (data synced before the table entries and bitmap bits that
// point at it) before the merge reports success.
//
// Crash safety and re-running: the source levels are only read. An
// interrupted merge leaves the child reading exactly as before (every
// sector it holds is still its own; every other sector comes from a target
// sector the merge never writes) and each target sector holding its old or
// its new content. Running the merge again gives the same result as an
// uninterrupted one.
//
// Afterwards the child and the disks between it and the target stay where
// they are, neither deleted nor re-linked: what becomes of them is the
// caller's decision. As on the platform, they no longer describe a
// consistent disk once the target changed under them: their content was
// defined over the target's old content. The levels in between (and any
// other child of the target) now read differently, and the child reads as
// before only until the target is written again.
#pragma once

#include <cstdint>

#include "vhd/chain.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

// Merges levels [0, depth) of chain into level `depth`, which must be open
// for writing (kAccessDenied otherwise). kInvalidParameter when
// depth is 0 or not below the chain's level count. File errors are passed
// on; the chain stays usable for reading.
//
// progress counts the virtual disk's bytes gone through, the virtual size
// in all; stopped through it, the merge leaves what an interruption leaves
// (see above) and returns kOperationAborted.
Status MergeIntoAncestor(Chain& chain, uint32_t depth, const ProgressCallback& progress = {});

}  // namespace vhd
