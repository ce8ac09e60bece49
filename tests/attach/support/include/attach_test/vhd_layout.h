// Just enough of the VHD format to move a block of a dynamic image the way a
// compaction does, from outside the engine, so that the attachment's
// coherence with such moves can be checked.
#pragma once

#include <cstdint>
#include <string>

namespace attach_test {

// Moves block `block` of the dynamic or differencing image at path to the
// end of the file (the footer moves behind it), points the block table at
// the new place, and fills the old place with 0xEE so that a reader still
// using the old table entry reads garbage. The whole step holds the layout
// lock exclusively on a description of its own. Returns "" or what failed.
std::string MoveBlockToEnd(const std::string& path, uint32_t block);

// The block table entry (sector number) of block, 0xFFFFFFFF when
// unallocated; 0 on failure.
uint32_t BlockTableEntry(const std::string& path, uint32_t block);

}  // namespace attach_test
