// Writing sectors: block allocation, bitmap updates and their commits, in
// the order described in image.h.
#include <algorithm>
#include <cstring>

#include "block_table.h"
#include "sector_bitmap.h"
#include "vhd/image.h"

namespace vhd {

namespace {

// Room reserved for new blocks, unless a caller announced how many are
// coming (ExpectNewBlocks): the first reservation of an open image is
// kFirstReserveBytes, each next one twice the last, up to kMaxReserveBytes.
// Each costs a commit and a footer move (two syncs), so growth by N bytes
// costs about log2(N / kFirstReserveBytes) of them rather than one per
// fixed step, and the room left unused (cut off again at close) is never
// more than the image grew by since it was opened.
constexpr uint64_t kFirstReserveBytes = 32ull << 20;
constexpr uint64_t kMaxReserveBytes = 1ull << 30;
// Committed blocks with newly set bits held before a commit is forced.
constexpr size_t kDirtyBitmapLimit = 256;
// New blocks held before a commit is forced: their bitmaps stay in memory
// until then, and room reserved for a large expected write no longer
// commits along the way.
constexpr size_t kPendingBlockLimit = 4096;
// A new block's data starts on a multiple of this in the file, a gap left
// before its bitmap where needed, so that a page-sized write of the disk
// is one page of the file's cache (the page cache's unit, and the file
// system's block on most) rather than parts of two, each read in or
// zeroed before it is changed. Differencing disks only, whose fresh
// blocks take a guest's first writes; a dynamic disk's blocks, and blocks
// whose size is not a multiple of it, follow each other back to back.
constexpr uint64_t kBlockDataAlignment = 4096;
// A block that reached its end in writes of this many bytes on average, or
// more, was written in a stream (see PlaceSectors).
constexpr uint64_t kStreamWriteBytes = 64 << 10;

}  // namespace

Status Image::CheckWritable() const {
  if (!writable_) return kAccessDenied;
  return failure_.load();
}

// After a failed sync or metadata write the file's state is no longer known
// to match memory: nothing more is committed, so what is durable stays a
// valid image of the old content.
Status Image::Fail(Status status) {
  Status none = kOk;
  failure_.compare_exchange_strong(none, status);
  return status;
}

Status Image::ReserveBlockSpaceLocked(uint64_t bytes) {
  // Whatever is pending must be durable and committed before a sync that
  // later writes will rely on; committing here also bounds pending state.
  KTVHD_RETURN_IF_ERROR(CommitLocked(false));
  uint64_t new_footer = next_block_offset_ + bytes;
  if (new_footer / kSectorSize >= kUnallocatedBlock) return kBlockAllocationFailure;
  // The file grows with a valid footer at its new end before the old
  // footer's place is given to a block.
  Status s = WriteFooterAt(new_footer);
  if (s != kOk) return s;  // a torn footer beyond the old one is harmless
  s = file_->Sync();
  if (s != kOk) return Fail(s);
  footer_offset_ = new_footer;
  return kOk;
}

Status Image::AllocateLocked(uint32_t block) {
  const uint64_t block_bytes = uint64_t{bitmap_bytes_} + header_.block_size;
  // Where a block goes when the room from `at` on is free: the first
  // sector from which its data starts on a page.
  const uint64_t align = differencing() && header_.block_size % kBlockDataAlignment == 0
                             ? kBlockDataAlignment
                             : kSectorSize;
  auto start_from = [&](uint64_t at) {
    const uint64_t over = (at + bitmap_bytes_) % align;
    return over == 0 ? at : at + (align - over);
  };
  uint64_t start = start_from(next_block_offset_);
  if (start + block_bytes > footer_offset_) {
    // The new room begins past the footer that ends the file now, so
    // that it lies in a block's gap or its bitmap, never in its data.
    start = start_from(std::max(next_block_offset_, footer_offset_));
    const uint64_t gap = start_from(start + block_bytes) - (start + block_bytes);
    uint64_t free_blocks = bat_.size() - allocated_blocks_;
    if (next_reserve_bytes_ == 0) next_reserve_bytes_ = kFirstReserveBytes;
    // Blocks a caller announced get exactly their room, in one step
    // however many they are, and none is left over to trim.
    const bool announced = expected_new_blocks_ > 0;
    uint64_t wanted = announced ? expected_new_blocks_ : next_reserve_bytes_ / (block_bytes + gap);
    uint64_t count = std::max<uint64_t>(1, std::min<uint64_t>(wanted, free_blocks));
    // The room ends where the last block's data does.
    auto room_for = [&](uint64_t blocks) {
      return start + blocks * block_bytes + (blocks - 1) * gap - next_block_offset_;
    };
    Status reserved = ReserveBlockSpaceLocked(room_for(count));
    // Room ahead of need is real space where the file system cannot leave
    // holes (FAT, exFAT): when a full disk refuses it, room for this one
    // block may still be there, and the write must not fail for the rest.
    const bool refused = reserved == kDiskFull && count > 1 && failure_.load() == kOk;
    if (refused) {
      reserved = ReserveBlockSpaceLocked(room_for(1));
      next_reserve_bytes_ = kFirstReserveBytes / 2;
      expected_new_blocks_ = 0;
    }
    KTVHD_RETURN_IF_ERROR(reserved);
    if (!announced || refused) {
      next_reserve_bytes_ = std::min(next_reserve_bytes_ * 2, kMaxReserveBytes);
    }
  }
  // Reserved room lies beyond everything the file held before, so its data
  // sectors read as zeros; only a gap or the first bitmap covers an old
  // footer.
  bat_[block] = static_cast<uint32_t>(start / kSectorSize);
  next_block_offset_ = start + block_bytes;
  ++allocated_blocks_;
  if (expected_new_blocks_ > 0) --expected_new_blocks_;
  pending_blocks_.push_back(block);
  CachedBitmap fresh;
  // A dynamic disk's new block is all present: its unwritten sectors are
  // zeros on disk, as the format requires of a dynamic disk's clear bits
  // and readers expect of a set one. A differencing block starts empty.
  fresh.bits.assign(bitmap_bytes_, differencing() ? 0x00 : 0xFF);
  fresh.dirty = true;
  bitmaps_[block] = std::move(fresh);
  return kOk;
}

Status Image::WriteSectors(uint64_t sector, uint64_t count, const void* data) {
  auto* bytes = static_cast<const uint8_t*>(data);
  return PlaceSectors(sector, count, [&](uint64_t offset, uint64_t done, uint64_t n) {
    return file_->WriteAt(offset, bytes + done * kSectorSize, n * kSectorSize);
  });
}

Status Image::CopySectorsFrom(uint64_t sector, uint64_t count, File& source,
                              uint64_t source_offset) {
  return PlaceSectors(sector, count, [&](uint64_t offset, uint64_t done, uint64_t n) {
    return file_->CopyRangeFrom(source, source_offset + done * kSectorSize, offset,
                                n * kSectorSize);
  });
}

void Image::ExpectNewBlocks(uint64_t count) { expected_new_blocks_ = count; }

// Writers run side by side: the data goes to the file unlocked, and only
// the block's allocation and its new bits take cache_mutex_. A bit is set
// only after its data write returned, and a commit holds the mutex from its
// data sync to its last table entry, so every bit a commit writes covers
// data its sync made durable; bits set while a commit runs wait for the
// next.
Status Image::PlaceSectors(uint64_t sector, uint64_t count, const PutSectors& put) {
  KTVHD_RETURN_IF_ERROR(CheckWritable());
  if (sector > sector_count() || count > sector_count() - sector) return kInvalidParameter;
  if (!sparse()) return put(sector * kSectorSize, 0, count);
  for (uint64_t done = 0; done < count;) {
    uint32_t block = static_cast<uint32_t>(sector / sectors_per_block_);
    uint32_t within = static_cast<uint32_t>(sector % sectors_per_block_);
    uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(count - done, sectors_per_block_ - within));
    uint64_t offset = 0;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      if (bat_[block] == kUnallocatedBlock) {
        // Another writer's failed commit stops allocation here too.
        KTVHD_RETURN_IF_ERROR(CheckWritable());
        KTVHD_RETURN_IF_ERROR(AllocateLocked(block));
      }
      offset = BlockOffset(block) + bitmap_bytes_ + uint64_t{within} * kSectorSize;
    }
    KTVHD_RETURN_IF_ERROR(put(offset, done, n));
    bool start_writeback = false;
    {
      // Bits are set only once the data write went through.
      std::lock_guard<std::mutex> lock(cache_mutex_);
      CachedBitmap* entry = nullptr;
      KTVHD_RETURN_IF_ERROR(CachedBitmapLocked(block, &entry));
      if (entry->writes < UINT32_MAX) ++entry->writes;
      const bool new_bits = !AllSectorBitsSet(entry->bits.data(), within, n);
      if (new_bits) {
        SetSectorBits(entry->bits.data(), within, n);
        // A block still pending is dirty until its commit, so a clean entry
        // is always a committed block.
        if (!entry->dirty) dirty_committed_.push_back(block);
        entry->dirty = true;
      }
      // Data of new blocks is synced at the next commit; getting a block
      // written in a stream on its way once it is whole keeps that sync
      // short and the file's dirty pages few. A block filled by many small
      // writes is left to the system's own writeback, as any file's
      // scattered writes are: starting it here would put the file
      // system's allocation for the whole block into one request. (A
      // dynamic disk's block is all present from the start: its end
      // stands for its last piece.)
      if (uint64_t{entry->writes} * kStreamWriteBytes <= header_.block_size) {
        start_writeback =
            differencing() ? new_bits && AllSectorBitsSet(entry->bits.data(), 0, sectors_per_block_)
                           : within + n == sectors_per_block_;
      }
    }
    if (start_writeback) {
      file_->StartWriteback(BlockOffset(block), uint64_t{bitmap_bytes_} + header_.block_size);
    }
    sector += n;
    done += n;
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (dirty_committed_.size() >= kDirtyBitmapLimit ||
      pending_blocks_.size() >= kPendingBlockLimit) {
    KTVHD_RETURN_IF_ERROR(CommitLocked(false));
  }
  return kOk;
}

Status Image::Commit(bool durable) {
  std::unique_lock<std::mutex> lock(cache_mutex_);
  if (!writable_ || failure_.load() != kOk) return failure_.load();
  if (pending_blocks_.empty() && dirty_committed_.empty()) {
    // Nothing to order: writers need not wait for this sync.
    lock.unlock();
    if (!durable) return kOk;
    Status s = file_->Sync();
    return s == kOk ? kOk : Fail(s);
  }
  return CommitLocked(durable);
}

Status Image::CommitLocked(bool durable) {
  if (!writable_ || failure_.load() != kOk) return failure_.load();
  if (pending_blocks_.empty() && dirty_committed_.empty()) {
    if (!durable) return kOk;
    Status s = file_->Sync();
    return s == kOk ? kOk : Fail(s);
  }
  // 1. New blocks' bitmaps: nothing points at them yet.
  for (uint32_t block : pending_blocks_) {
    CachedBitmap& entry = bitmaps_[block];
    Status s = file_->WriteAt(BlockOffset(block), entry.bits.data(), bitmap_bytes_);
    if (s != kOk) return Fail(s);
  }
  // 2. Everything the metadata below will point at becomes durable.
  Status s = file_->Sync();
  if (s != kOk) return Fail(s);
  // 3. Commit points: bits of committed blocks, then new table entries.
  for (uint32_t block : dirty_committed_) {
    CachedBitmap& entry = bitmaps_[block];
    s = file_->WriteAt(BlockOffset(block), entry.bits.data(), bitmap_bytes_);
    if (s != kOk) return Fail(s);
  }
  std::sort(pending_blocks_.begin(), pending_blocks_.end());
  for (size_t i = 0; i < pending_blocks_.size();) {
    size_t j = i + 1;
    while (j < pending_blocks_.size() && pending_blocks_[j] == pending_blocks_[j - 1] + 1) ++j;
    uint32_t first = pending_blocks_[i], n = static_cast<uint32_t>(j - i);
    std::vector<uint8_t> raw(size_t{n} * 4);
    EncodeBlockEntries(bat_, first, n, raw.data());
    s = file_->WriteAt(header_.table_offset + uint64_t{first} * 4, raw.data(), raw.size());
    if (s != kOk) return Fail(s);
    i = j;
  }
  for (uint32_t block : pending_blocks_) bitmaps_[block].dirty = false;
  for (uint32_t block : dirty_committed_) bitmaps_[block].dirty = false;
  pending_blocks_.clear();
  dirty_committed_.clear();
  if (durable) {
    s = file_->Sync();
    if (s != kOk) return Fail(s);
  }
  return kOk;
}

Status Image::Flush() {
  if (!writable_) return kOk;
  return Commit(true);
}

Status Image::Close() {
  if (!writable_ || failure_.load() != kOk) return failure_.load();
  KTVHD_RETURN_IF_ERROR(Commit(true));
  if (sparse() && next_block_offset_ < footer_offset_) {
    KTVHD_RETURN_IF_ERROR(SetBlockSpaceEnd(next_block_offset_));
  }
  return kOk;
}

Status Image::StopWriting() {
  KTVHD_RETURN_IF_ERROR(Close());
  if (writable_) {
    writable_ = false;
    writing_stopped_ = true;
  }
  return kOk;
}

void Image::ResumeWriting() {
  if (!writing_stopped_) return;
  writable_ = true;
  writing_stopped_ = false;
}

Status Image::CommitBlockEntry(uint32_t block, uint32_t entry) {
  KTVHD_RETURN_IF_ERROR(CheckWritable());
  if (!sparse() || block >= bat_.size()) return kInvalidParameter;
  KTVHD_RETURN_IF_ERROR(Commit(false));
  uint8_t raw[4];
  std::vector<uint32_t> one = {entry};
  EncodeBlockEntries(one, 0, 1, raw);
  Status s = file_->WriteAt(header_.table_offset + uint64_t{block} * 4, raw, sizeof raw);
  if (s != kOk) return Fail(s);
  if ((bat_[block] == kUnallocatedBlock) != (entry == kUnallocatedBlock)) {
    allocated_blocks_ += entry == kUnallocatedBlock ? -1 : 1;
  }
  bat_[block] = entry;
  ForgetBitmap(block);
  return kOk;
}

Status Image::SetBlockSpaceEnd(uint64_t new_end) {
  KTVHD_RETURN_IF_ERROR(CheckWritable());
  if (!sparse() || new_end % kSectorSize != 0) return kInvalidParameter;
  uint64_t block_bytes = uint64_t{bitmap_bytes_} + header_.block_size;
  for (uint32_t e : bat_) {
    if (e != kUnallocatedBlock && uint64_t{e} * kSectorSize + block_bytes > new_end) {
      return kInvalidParameter;
    }
  }
  for (const Extent& m : MetadataExtents()) {
    if (m.end() > new_end) return kInvalidParameter;
  }
  KTVHD_RETURN_IF_ERROR(Commit(false));
  Status s = WriteFooterAt(new_end);
  if (s == kOk) s = file_->Sync();
  if (s == kOk) s = file_->Truncate(new_end + kFooterSize);
  if (s == kOk) s = file_->Sync();
  if (s != kOk) return Fail(s);
  footer_offset_ = next_block_offset_ = new_end;
  return kOk;
}

}  // namespace vhd
