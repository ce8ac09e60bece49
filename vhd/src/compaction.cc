#include "vhd/compaction.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "aligned_buffer.h"
#include "block_table.h"
#include "engine_access.h"
#include "image_blocks.h"
#include "locator_room.h"
#include "parent_locator_codec.h"
#include "progress_meter.h"
#include "sector_bitmap.h"

namespace vhd {

namespace {

// A block holding data usually shows it in its first sectors, so the first
// look is small; blocks that pass it are read in bigger pieces.
constexpr uint32_t kProbeSectors = 8;
constexpr uint32_t kPieceSectors = 2048;
constexpr size_t kPieceBytes = size_t{kPieceSectors} * kSectorSize;
// One layout step moves at most this much (a reader waits that long), and
// releases at most this many table entries.
constexpr uint64_t kMoveStepBytes = 16ull << 20;
constexpr size_t kReleaseStepEntries = 4096;
// A block is copied in pieces of at most this size (a whole block at the
// usual sizes).
constexpr uint64_t kMaxCopyPiece = 8ull << 20;

bool AllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// A block, or metadata that blocks must keep clear of, where it lies now.
struct PlacedItem {
  uint64_t offset;
  uint64_t length;
  bool movable;
  uint32_t block;
  uint64_t end() const { return offset + length; }
};

struct BlockMove {
  uint32_t block;
  uint64_t from;
  uint64_t to;
};

// One layout step: BeginLayoutChange now, EndLayoutChange when it ends.
class LayoutStep {
 public:
  explicit LayoutStep(LayoutGuard* guard) : guard_(guard) {}
  ~LayoutStep() {
    if (active_) guard_->EndLayoutChange();
  }
  LayoutStep(const LayoutStep&) = delete;
  LayoutStep& operator=(const LayoutStep&) = delete;

  Status Begin() {
    if (guard_ == nullptr) return kOk;
    KTVHD_RETURN_IF_ERROR(guard_->BeginLayoutChange());
    active_ = true;
    return kOk;
  }

 private:
  LayoutGuard* guard_;
  bool active_ = false;
};

// Where blocks may lie, from the header alone: behind the footer copy, the
// header and the table, and in a differencing image behind the locator
// room (kLocatorSlots slots of the current texts' size) and any locator
// text inside it. Not where the first block happens to be: a run that
// released the first blocks and was interrupted before it moved others
// into their place would leave the next run a higher floor, and the space
// in front of it would stay lost for good. For the images this engine
// creates it is exactly where the first block went at creation.
uint64_t BlockSpaceFloor(const Image& image) {
  uint64_t floor = std::max<uint64_t>(kFooterSize, image.footer().data_offset + kDynamicHeaderSize);
  floor = std::max(floor,
                   image.header().table_offset + BlockTableBytes(image.header().max_table_entries));
  floor = RoundUpToSector(floor);
  if (!image.differencing()) return floor;
  std::vector<Extent> texts;
  uint64_t slot = kMinLocatorSlot;
  for (const ParentLocator& l : image.header().parent_locators) {
    uint64_t reserved = 0;
    if (l.platform_code == kLocatorNone || LocatorReservedBytes(l, &reserved) != kOk) continue;
    texts.push_back({l.data_offset, reserved});
    slot = std::max(slot, RoundUpToSector(reserved));
  }
  const uint64_t room_end = floor + kLocatorSlots * slot;
  uint64_t end = room_end;
  for (const Extent& text : texts) {
    if (text.offset < room_end) end = std::max(end, RoundUpToSector(text.end()));
  }
  return end;
}

class Compactor {
 public:
  Compactor(Chain& chain, LayoutGuard* guard, const ProgressCallback& progress)
      : chain_(chain),
        image_(chain.level(0)),
        blocks_(image_),
        guard_(guard),
        block_bytes_(uint64_t{blocks_.bitmap_bytes()} + image_.block_size()),
        piece_(kPieceBytes),
        parent_piece_(kPieceBytes),
        copy_(static_cast<size_t>(std::min(block_bytes_, kMaxCopyPiece))),
        progress_(progress) {}

  Status Run(CompactionResult* result);

 private:
  bool CanRelease() const {
    return !image_.differencing() || (chain_.parents_open() && chain_.level_count() > 1);
  }
  Status IsRedundant(uint32_t block, bool* redundant);
  Status PieceIsRedundant(uint64_t data_offset, uint64_t sector, uint32_t count, bool* redundant);
  Status Release(const std::vector<uint32_t>& blocks);
  std::vector<BlockMove> PlanMoves(uint64_t data_start, uint64_t* new_end) const;
  Status Move(const std::vector<BlockMove>& moves);
  Status CopyBytes(uint64_t from, uint64_t to, uint64_t bytes);
  Status Shrink(uint64_t new_end);

  Chain& chain_;
  Image& image_;
  ImageBlocks blocks_;
  LayoutGuard* guard_;
  const uint64_t block_bytes_;
  AlignedBuffer piece_;
  AlignedBuffer parent_piece_;
  AlignedBuffer copy_;
  const ProgressCallback& progress_;
};

Status Compactor::Run(CompactionResult* result) {
  {
    std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
    KTVHD_RETURN_IF_ERROR(image_.Flush());
  }
  KTVHD_RETURN_IF_ERROR(image_.GetPhysicalSize(&result->file_size_before));

  // Blocks never move in front of the floor; one that lies in front of it
  // already (an image from another writer) stays where it is.
  const uint64_t data_start = BlockSpaceFloor(image_);
  uint64_t allocated = 0;
  for (uint32_t block = 0; block < image_.block_count(); ++block) {
    if (blocks_.BlockEntry(block) != kUnallocatedBlock) ++allocated;
  }
  ProgressMeter meter(progress_, 2 * allocated * block_bytes_);
  KTVHD_RETURN_IF_ERROR(meter.Start());
  std::vector<uint32_t> redundant;
  for (uint32_t block = 0; block < image_.block_count(); ++block) {
    uint32_t entry = blocks_.BlockEntry(block);
    if (entry == kUnallocatedBlock) continue;
    bool release = false;
    if (CanRelease()) KTVHD_RETURN_IF_ERROR(IsRedundant(block, &release));
    if (release) redundant.push_back(block);
    // Nothing has changed yet: stopping here leaves the image as it was.
    KTVHD_RETURN_IF_ERROR(meter.Advance(block_bytes_));
  }
  for (size_t i = 0; i < redundant.size(); i += kReleaseStepEntries) {
    size_t end = std::min(redundant.size(), i + kReleaseStepEntries);
    KTVHD_RETURN_IF_ERROR(
        Release(std::vector<uint32_t>(redundant.begin() + i, redundant.begin() + end)));
    result->released_blocks += static_cast<uint32_t>(end - i);
    KTVHD_RETURN_IF_ERROR(meter.AdvanceTo(meter.done()));
  }

  uint64_t new_end = 0;
  std::vector<BlockMove> moves = PlanMoves(data_start, &new_end);
  // Released blocks and those that stay are where they stay.
  KTVHD_RETURN_IF_ERROR(meter.Advance((allocated - moves.size()) * block_bytes_));
  for (size_t i = 0; i < moves.size();) {
    size_t end = i + 1;
    while (end < moves.size() && (end - i + 1) * block_bytes_ <= kMoveStepBytes) ++end;
    KTVHD_RETURN_IF_ERROR(Move(std::vector<BlockMove>(moves.begin() + i, moves.begin() + end)));
    result->moved_blocks += static_cast<uint32_t>(end - i);
    // The last step's report waits for the shrink.
    if (end < moves.size()) KTVHD_RETURN_IF_ERROR(meter.Advance((end - i) * block_bytes_));
    i = end;
  }

  for (const Extent& e : blocks_.MetadataExtents()) {
    new_end = std::max(new_end, RoundUpToSector(e.end()));
  }
  uint64_t file_size = 0;
  KTVHD_RETURN_IF_ERROR(image_.GetPhysicalSize(&file_size));
  if (new_end + kFooterSize < file_size) KTVHD_RETURN_IF_ERROR(Shrink(new_end));
  KTVHD_RETURN_IF_ERROR(image_.GetPhysicalSize(&result->file_size_after));
  meter.Finish();
  return kOk;
}

// Only sectors inside the virtual size count: the rest of a last, partial
// block is never read.
Status Compactor::IsRedundant(uint32_t block, bool* redundant) {
  const uint32_t per_block = blocks_.sectors_per_block();
  const uint64_t first_sector = uint64_t{block} * per_block;
  const uint32_t sectors =
      static_cast<uint32_t>(std::min<uint64_t>(per_block, image_.sector_count() - first_sector));
  const uint64_t offset = uint64_t{blocks_.BlockEntry(block)} * kSectorSize;
  std::vector<uint8_t> bitmap(blocks_.bitmap_bytes());
  {
    std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
    KTVHD_RETURN_IF_ERROR(
        EngineAccess::FileOf(image_).ReadAt(offset, bitmap.data(), bitmap.size()));
  }
  const uint64_t data_offset = offset + blocks_.bitmap_bytes();
  uint32_t limit = kProbeSectors;
  *redundant = true;
  for (uint32_t s = 0; s < sectors;) {
    uint32_t run = SectorRunLength(bitmap.data(), s, sectors - s);
    if (!TestSectorBit(bitmap.data(), s)) {
      s += run;
      continue;
    }
    for (uint32_t end = s + run; s < end;) {
      uint32_t count = std::min(end - s, limit);
      KTVHD_RETURN_IF_ERROR(PieceIsRedundant(data_offset + uint64_t{s} * kSectorSize,
                                             first_sector + s, count, redundant));
      if (!*redundant) return kOk;
      s += count;
      limit = kPieceSectors;
    }
  }
  return kOk;
}

Status Compactor::PieceIsRedundant(uint64_t data_offset, uint64_t sector, uint32_t count,
                                   bool* redundant) {
  const size_t bytes = size_t{count} * kSectorSize;
  {
    std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
    KTVHD_RETURN_IF_ERROR(EngineAccess::FileOf(image_).ReadAt(data_offset, piece_.data(), bytes));
  }
  if (!image_.differencing()) {
    *redundant = AllZero(piece_.data(), bytes);
    return kOk;
  }
  KTVHD_RETURN_IF_ERROR(chain_.ReadSectorsFromLevel(1, sector, count, parent_piece_.data()));
  *redundant = std::memcmp(piece_.data(), parent_piece_.data(), bytes) == 0;
  return kOk;
}

Status Compactor::Release(const std::vector<uint32_t>& blocks) {
  LayoutStep step(guard_);
  KTVHD_RETURN_IF_ERROR(step.Begin());
  std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
  for (uint32_t block : blocks) {
    KTVHD_RETURN_IF_ERROR(blocks_.CommitBlockEntry(block, kUnallocatedBlock));
  }
  // Durable before a move may put another block's data where these were.
  return image_.Flush();
}

// Highest block into the lowest hole that lies wholly in front of it, until
// no hole in front of a block is big enough. Metadata that lies among the
// blocks (locator text a parent change put at the end of the block space)
// stays where it is and is never overwritten. *new_end: where the block
// space ends afterwards.
std::vector<BlockMove> Compactor::PlanMoves(uint64_t data_start, uint64_t* new_end) const {
  std::vector<PlacedItem> items;
  for (uint32_t block = 0; block < image_.block_count(); ++block) {
    uint32_t entry = blocks_.BlockEntry(block);
    if (entry != kUnallocatedBlock) {
      items.push_back({uint64_t{entry} * kSectorSize, block_bytes_, true, block});
    }
  }
  for (const Extent& e : blocks_.MetadataExtents()) {
    if (e.end() > data_start) items.push_back({e.offset, e.length, false, 0});
  }
  std::sort(items.begin(), items.end(),
            [](const PlacedItem& a, const PlacedItem& b) { return a.offset < b.offset; });
  std::vector<BlockMove> moves;
  uint64_t cursor = data_start;  // [data_start, cursor) is taken or too small to use
  uint64_t fixed_end = data_start;
  size_t next = 0;             // first item not yet behind the cursor
  size_t last = items.size();  // items [next, last) are still in place
  while (next < last) {
    if (items[next].offset < cursor + block_bytes_) {
      cursor = std::max(cursor, items[next].end());
      ++next;
      continue;
    }
    // A hole at cursor, in front of items[next].
    if (!items[last - 1].movable) {
      fixed_end = std::max(fixed_end, items[last - 1].end());
      --last;
      continue;
    }
    const PlacedItem& moving = items[last - 1];
    moves.push_back({moving.block, moving.offset, cursor});
    cursor += block_bytes_;
    --last;
  }
  *new_end = std::max(cursor, fixed_end);
  return moves;
}

Status Compactor::CopyBytes(uint64_t from, uint64_t to, uint64_t bytes) {
  File& file = EngineAccess::FileOf(image_);
  for (uint64_t done = 0; done < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(copy_.size(), bytes - done));
    KTVHD_RETURN_IF_ERROR(file.ReadAt(from + done, copy_.data(), n));
    KTVHD_RETURN_IF_ERROR(file.WriteAt(to + done, copy_.data(), n));
    done += n;
  }
  return kOk;
}

Status Compactor::Move(const std::vector<BlockMove>& moves) {
  LayoutStep step(guard_);
  KTVHD_RETURN_IF_ERROR(step.Begin());
  std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
  // The copies land in space no table entry points at; they become the
  // blocks only once durable.
  for (const BlockMove& m : moves) KTVHD_RETURN_IF_ERROR(CopyBytes(m.from, m.to, block_bytes_));
  KTVHD_RETURN_IF_ERROR(EngineAccess::FileOf(image_).Sync());
  for (const BlockMove& m : moves) {
    KTVHD_RETURN_IF_ERROR(
        blocks_.CommitBlockEntry(m.block, static_cast<uint32_t>(m.to / kSectorSize)));
  }
  // Durable before the old places are reused or cut off.
  return image_.Flush();
}

Status Compactor::Shrink(uint64_t new_end) {
  LayoutStep step(guard_);
  KTVHD_RETURN_IF_ERROR(step.Begin());
  std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
  return blocks_.SetBlockSpaceEnd(new_end);
}

}  // namespace

Status CompactImage(Chain& chain, LayoutGuard* guard, CompactionResult* result,
                    const ProgressCallback& progress) {
  Image& image = chain.level(0);
  if (!image.sparse()) return kInvalidType;
  if (!image.writable()) return kAccessDenied;
  // A disk whose machine state was saved with it must not change layout.
  if (image.footer().saved_state != 0) return kInvalidState;
  CompactionResult local;
  Compactor compactor(chain, guard, progress);
  Status s = compactor.Run(&local);
  if (result != nullptr) *result = local;
  return s;
}

}  // namespace vhd
