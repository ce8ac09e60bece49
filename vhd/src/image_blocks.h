// The block-level view of one image that merge and compaction work
// through: where its blocks lie, the ranges they must keep clear of, and
// the calls that re-point table entries and move the end of block space.
// The block layout stays inside the engine: hosts see extents
// (Chain::MapExtents) instead.
#pragma once

#include <cstdint>
#include <vector>

#include "vhd/extent.h"
#include "vhd/image.h"
#include "vhd/status.h"

namespace vhd {

class ImageBlocks {
 public:
  explicit ImageBlocks(Image& image) : image_(image) {}

  uint32_t sectors_per_block() const { return image_.sectors_per_block_; }
  uint32_t bitmap_bytes() const { return image_.bitmap_bytes_; }
  // Table entry (bitmap sector) of block, kUnallocatedBlock if none;
  // uncommitted allocations included.
  uint32_t BlockEntry(uint32_t block) const { return image_.bat_[block]; }
  // The header, table and locator ranges (plus the copy at offset 0) that
  // blocks must never overlap.
  std::vector<Extent> MetadataExtents() const { return image_.MetadataExtents(); }
  // Offset of the footer at the end of the file.
  uint64_t footer_offset() const { return image_.footer_offset_; }
  // Where the next new block goes (the end of block space).
  uint64_t block_space_end() const { return image_.next_block_offset_; }
  // Writes one table entry (the caller has synced whatever it points to)
  // after committing pending allocations. Not synced.
  Status CommitBlockEntry(uint32_t block, uint32_t entry) {
    return image_.CommitBlockEntry(block, entry);
  }
  // Moves the end of block space (and the footer) to new_end, a sector
  // multiple at or beyond every allocated block: footer at new_end, sync,
  // then the file is cut (or grown) to new_end + 512 and synced.
  Status SetBlockSpaceEnd(uint64_t new_end) { return image_.SetBlockSpaceEnd(new_end); }
  // Announces that about `count` new blocks are coming (a merge knows how
  // many it will add), so that the room for them is reserved in one step
  // rather than in many growing ones, each of which costs a commit and a
  // footer move. Room left over is trimmed at Close as ever.
  void ExpectNewBlocks(uint64_t count) { image_.ExpectNewBlocks(count); }
  // Writes sectors as Image::WriteSectors does, their data copied from
  // source (another image's file) at source_offset, so that the system can
  // copy it without the process touching it.
  Status CopySectorsFrom(uint64_t sector, uint64_t count, File& source, uint64_t source_offset) {
    return image_.CopySectorsFrom(sector, count, source, source_offset);
  }
  // Drops cached bitmaps of a block whose bitmap the caller rewrote.
  void ForgetBitmap(uint32_t block) { image_.ForgetBitmap(block); }

 private:
  Image& image_;
};

}  // namespace vhd
