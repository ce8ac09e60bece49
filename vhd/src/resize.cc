// Resizing fixed and dynamic images, each step in an order that leaves the
// old disk or the new one after a crash.
//
// Fixed disk (data, then the footer at the data's end; no copy at offset 0,
// which is disk data). The tail footer alone says where the disk ends, so
// moving it is the commit point, and the sector it leaves or takes over
// is the one place a crash can leave something unwritten:
//   grow:   the new footer at the new end (the file grows to it, the new
//           space a hole), sync: the grown disk; then zeros over the old
//           footer, now disk data, sync. A crash in between leaves the
//           grown disk with the old footer's 512 bytes at the old end.
//   shrink: what would be cut off must read as zeros (else refused); the
//           new footer at the new end, sync; the file cut behind it, sync:
//           the shrunk disk. A crash in between leaves the old disk with
//           the new footer's bytes in that zero range, which a later
//           shrink to the same size takes for its own.
//
// Dynamic disk (footer copy at 0, header, table, blocks, footer). The
// footer's size is the commit point; everything it needs is durable first:
//   grow:   1. when the table needs more entries than the room between it
//              and the first block holds: the footer moves on (written
//              further on, synced) if the block space must grow; the blocks
//              in the way are copied to the end of the block space, synced;
//              their entries are pointed at the copies, synced. Only then
//              is their old place free.
//           2. the entries the new size adds (and the table's padding) are
//              written as unallocated; a last block the old size cut in two
//              gets zeros behind the old end if it held anything there;
//              sync. Nothing the old disk reads changed.
//           3. the header's table length, one sector, sync (the old disk
//              with a longer table is still the old disk);
//           4. the footer: at the end, sync, then the copy at 0, sync.
//   shrink: what would be cut off must read as zeros (else refused); blocks
//           wholly past the new end lose their entries (they read as zeros
//           either way), sync; then the footers as above. The table keeps
//           its length: a shorter one would free nothing (blocks never
//           move in front of where the table's room ends) and a later grow
//           back would have to move blocks again.
// The footer pair: the one at the end is authoritative, the copy at 0
// stands in when it is damaged, so a crash between the two writes opens as
// the new disk and a writable open rewrites the copy.
#include "vhd/resize.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "aligned_buffer.h"
#include "block_table.h"
#include "byte_order.h"
#include "checksum.h"
#include "dynamic_header_codec.h"
#include "footer_codec.h"
#include "progress_meter.h"
#include "sector_bitmap.h"

namespace vhd {

namespace {

// Reads, copies and fills go through a buffer of this size.
constexpr size_t kPieceBytes = 1u << 20;
// The dynamic header's max-table-entries field and its checksum both lie in
// the header's first sector, so the table length changes in a one-sector
// write.
constexpr size_t kMaxTableEntriesField = 28;
constexpr size_t kHeaderChecksumField = 36;
// Table entries are u32 sectors, all ones meaning unallocated.
constexpr uint64_t kMaxTableEntries = uint64_t{kUnallocatedBlock} - 1;

bool AllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

class ImageResizer {
 public:
  ImageResizer(Image& image, ResizeResult& result, const ProgressCallback& progress)
      : image_(image),
        file_(*image.file_),
        result_(result),
        piece_(kPieceBytes),
        progress_(progress) {}

  Status Run(uint64_t new_size);

 private:
  Footer Resized(uint64_t new_size) const {
    Footer footer = image_.footer_;
    footer.current_size = new_size;
    // Readers that give the original size as the disk's (libvhdi's
    // vhdiinfo) would show the old size otherwise.
    footer.original_size = new_size;
    footer.geometry = GeometryForSectors(new_size / kSectorSize);
    return footer;
  }
  uint64_t BlockBytes() const { return uint64_t{image_.bitmap_bytes_} + image_.header_.block_size; }

  Status GrowFixed(uint64_t new_size);
  Status ShrinkFixed(uint64_t new_size);
  Status GrowDynamic(uint64_t new_size);
  Status ShrinkDynamic(uint64_t new_size);

  uint64_t WorkBytes(uint64_t new_size) const;
  std::vector<uint32_t> BlocksIn(const Extent& room) const;
  Status MoveBlocksOutOf(const Extent& room);
  Status ZeroPastOldEnd();
  Status SetTableLength(uint32_t entries);
  Status WriteFooters(const Footer& footer);
  // counted: each piece read is progress, and a place to stop.
  Status FirstDataSector(uint64_t offset, uint64_t bytes, uint64_t* found, bool counted = false);
  Status Fill(uint64_t offset, uint64_t bytes, uint8_t value);
  Status Copy(uint64_t from, uint64_t to, uint64_t bytes);
  Status RefuseDataAt(uint64_t virtual_offset) {
    result_.first_data_offset = virtual_offset;
    return kResizeWouldTruncateData;
  }

  Image& image_;
  File& file_;
  ResizeResult& result_;
  AlignedBuffer piece_;
  const ProgressCallback& progress_;
  std::unique_ptr<ProgressMeter> meter_;
};

Status ImageResizer::Run(uint64_t new_size) {
  KTVHD_RETURN_IF_ERROR(image_.CheckWritable());
  if (image_.differencing()) return kInvalidType;
  if (image_.footer_.saved_state != 0) return kInvalidState;
  if (new_size % kSectorSize != 0 || new_size < kMinCreateSize) return kInvalidParameter;
  if (new_size > kMaxCreateSize) return kInvalidSize;
  const uint64_t old_size = image_.virtual_size();
  result_.old_size = old_size;
  result_.new_size = new_size;
  KTVHD_RETURN_IF_ERROR(file_.GetSize(&result_.file_size_before));
  result_.file_size_after = result_.file_size_before;
  meter_.reset(new ProgressMeter(progress_, new_size == old_size ? 0 : WorkBytes(new_size)));
  KTVHD_RETURN_IF_ERROR(meter_->Start());
  if (new_size == old_size) {
    meter_->Finish();
    return kOk;
  }
  if (image_.sparse()) {
    KTVHD_RETURN_IF_ERROR(new_size > old_size ? GrowDynamic(new_size) : ShrinkDynamic(new_size));
  } else {
    KTVHD_RETURN_IF_ERROR(new_size > old_size ? GrowFixed(new_size) : ShrinkFixed(new_size));
  }
  KTVHD_RETURN_IF_ERROR(file_.GetSize(&result_.file_size_after));
  meter_->Finish();
  return kOk;
}

// What the progress counts (see resize.h), from the table and the sizes
// before anything changes.
uint64_t ImageResizer::WorkBytes(uint64_t new_size) const {
  const uint64_t old_size = image_.virtual_size();
  if (!image_.sparse()) return new_size < old_size ? old_size - new_size : 0;
  const DynamicHeader& header = image_.header_;
  if (new_size < old_size) {
    uint64_t bytes = 0;
    const uint64_t first = new_size / kSectorSize / image_.sectors_per_block_;
    for (uint64_t block = first; block < image_.bat_.size(); ++block) {
      if (image_.bat_[block] != kUnallocatedBlock) bytes += header.block_size;
    }
    return bytes;
  }
  const uint64_t entries_needed = (new_size + header.block_size - 1) / header.block_size;
  if (entries_needed > kMaxTableEntries) return 0;
  const uint64_t table_entries = std::max<uint64_t>(header.max_table_entries, entries_needed);
  const uint64_t old_table_end = header.table_offset + BlockTableBytes(header.max_table_entries);
  const uint64_t table_end =
      header.table_offset + BlockTableBytes(static_cast<uint32_t>(table_entries));
  uint64_t bytes = table_end - (header.table_offset + uint64_t{image_.bat_.size()} * 4);
  if (table_end > old_table_end) {
    bytes += BlocksIn({old_table_end, table_end - old_table_end}).size() * BlockBytes();
  }
  return bytes;
}

// The allocated blocks that overlap room.
std::vector<uint32_t> ImageResizer::BlocksIn(const Extent& room) const {
  std::vector<uint32_t> blocks;
  for (uint32_t block = 0; block < image_.bat_.size(); ++block) {
    if (image_.bat_[block] == kUnallocatedBlock) continue;
    if (Overlaps({image_.BlockOffset(block), BlockBytes()}, room)) blocks.push_back(block);
  }
  return blocks;
}

Status ImageResizer::GrowFixed(uint64_t new_size) {
  const uint64_t old_size = image_.virtual_size();
  const Footer resized = Resized(new_size);
  uint8_t raw[kFooterSize];
  EncodeFooter(resized, raw);
  Status s = file_.WriteAt(new_size, raw, sizeof raw);
  if (s != kOk) {
    // A write cut short may have made the file longer: the old footer must
    // be its end again.
    file_.Truncate(old_size + kFooterSize);
    return s;
  }
  s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  image_.footer_ = resized;
  image_.footer_offset_ = image_.next_block_offset_ = new_size;
  std::memset(raw, 0, sizeof raw);
  s = file_.WriteAt(old_size, raw, sizeof raw);
  if (s == kOk) s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  return kOk;
}

Status ImageResizer::ShrinkFixed(uint64_t new_size) {
  const uint64_t old_size = image_.virtual_size();
  const Footer resized = Resized(new_size);
  uint8_t raw[kFooterSize];
  EncodeFooter(resized, raw);
  // An earlier shrink to this size that was cut short left its footer at
  // the new end: that sector is no data.
  uint64_t scan_from = new_size;
  uint8_t found_there[kFooterSize];
  KTVHD_RETURN_IF_ERROR(file_.ReadAt(new_size, found_there, sizeof found_there));
  Footer left;
  if (DecodeFooter(found_there, &left) == kOk && left.disk_type == DiskType::kFixed &&
      left.unique_id == resized.unique_id && left.current_size == new_size) {
    scan_from += kFooterSize;
  }
  // The footer left by a cut-short shrink counts as read.
  KTVHD_RETURN_IF_ERROR(meter_->Advance(scan_from - new_size));
  uint64_t found = 0;
  KTVHD_RETURN_IF_ERROR(FirstDataSector(scan_from, old_size - scan_from, &found, true));
  if (found < old_size - scan_from) return RefuseDataAt(scan_from + found);

  Status s = file_.WriteAt(new_size, raw, sizeof raw);
  if (s != kOk) return s;  // only zeros past the new end were overwritten
  s = file_.Sync();
  if (s == kOk) s = file_.Truncate(new_size + kFooterSize);
  if (s == kOk) s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  image_.footer_ = resized;
  image_.footer_offset_ = image_.next_block_offset_ = new_size;
  return kOk;
}

Status ImageResizer::GrowDynamic(uint64_t new_size) {
  KTVHD_RETURN_IF_ERROR(image_.Flush());
  const DynamicHeader& header = image_.header_;
  const uint64_t entries_needed = (new_size + header.block_size - 1) / header.block_size;
  if (entries_needed > kMaxTableEntries) return kInvalidSize;
  const uint32_t old_entries = static_cast<uint32_t>(image_.bat_.size());
  const uint32_t table_entries =
      std::max(header.max_table_entries, static_cast<uint32_t>(entries_needed));
  const uint64_t old_table_end = header.table_offset + BlockTableBytes(header.max_table_entries);
  const uint64_t table_end = header.table_offset + BlockTableBytes(table_entries);
  if (table_end > old_table_end) {
    const Extent room{old_table_end, table_end - old_table_end};
    for (const Extent& e : image_.MetadataExtents()) {
      if (e.offset != header.table_offset && Overlaps(e, room)) return kNotSupported;
    }
    KTVHD_RETURN_IF_ERROR(MoveBlocksOutOf(room));
  }
  const uint64_t first_new_entry = header.table_offset + uint64_t{old_entries} * 4;
  KTVHD_RETURN_IF_ERROR(Fill(first_new_entry, table_end - first_new_entry, 0xFF));
  // Counted, but not a place to stop: the rest goes quickly.
  meter_->Count(table_end - first_new_entry);
  KTVHD_RETURN_IF_ERROR(ZeroPastOldEnd());
  Status s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  if (table_entries != header.max_table_entries)
    KTVHD_RETURN_IF_ERROR(SetTableLength(table_entries));
  KTVHD_RETURN_IF_ERROR(WriteFooters(Resized(new_size)));
  image_.bat_.resize(entries_needed, kUnallocatedBlock);
  return kOk;
}

Status ImageResizer::ShrinkDynamic(uint64_t new_size) {
  KTVHD_RETURN_IF_ERROR(image_.Flush());
  const uint32_t per_block = image_.sectors_per_block_;
  const uint64_t new_sectors = new_size / kSectorSize;
  const uint64_t old_sectors = image_.sector_count();
  const uint64_t entries_needed =
      (new_size + image_.header_.block_size - 1) / image_.header_.block_size;
  std::vector<uint32_t> released;
  std::vector<uint8_t> bits;
  for (uint64_t block = new_sectors / per_block; block < image_.bat_.size(); ++block) {
    const uint32_t b = static_cast<uint32_t>(block);
    if (image_.bat_[b] == kUnallocatedBlock) continue;
    {
      std::lock_guard<std::mutex> lock(image_.cache_mutex_);
      Image::CachedBitmap* cached = nullptr;
      KTVHD_RETURN_IF_ERROR(image_.CachedBitmapLocked(b, &cached));
      bits = cached->bits;
    }
    const uint64_t first_sector = block * per_block;
    const uint32_t from = static_cast<uint32_t>(std::max(new_sectors, first_sector) - first_sector);
    const uint32_t to =
        static_cast<uint32_t>(std::min<uint64_t>(old_sectors - first_sector, per_block));
    const uint64_t data = image_.BlockOffset(b) + image_.bitmap_bytes_;
    for (uint32_t s = from; s < to;) {
      const uint32_t run = SectorRunLength(bits.data(), s, to - s);
      if (TestSectorBit(bits.data(), s)) {
        uint64_t found = 0;
        const uint64_t bytes = uint64_t{run} * kSectorSize;
        KTVHD_RETURN_IF_ERROR(FirstDataSector(data + uint64_t{s} * kSectorSize, bytes, &found));
        if (found < bytes) return RefuseDataAt((first_sector + s) * kSectorSize + found);
      }
      s += run;
    }
    if (block >= entries_needed) released.push_back(b);
    // Nothing has changed yet: a stop here leaves the old disk.
    KTVHD_RETURN_IF_ERROR(meter_->Advance(image_.header_.block_size));
  }
  for (uint32_t block : released) {
    KTVHD_RETURN_IF_ERROR(image_.CommitBlockEntry(block, kUnallocatedBlock));
  }
  // Durable before the footer: no entry is left allocated past the end.
  if (!released.empty()) KTVHD_RETURN_IF_ERROR(image_.Flush());
  result_.released_blocks = static_cast<uint32_t>(released.size());
  KTVHD_RETURN_IF_ERROR(WriteFooters(Resized(new_size)));
  image_.bat_.resize(entries_needed);
  return kOk;
}

// Moves every block that overlaps room to the end of the block space (see
// the order at the top), and the footer further on when the block space
// must reach past it.
Status ImageResizer::MoveBlocksOutOf(const Extent& room) {
  const uint64_t block_bytes = BlockBytes();
  struct Move {
    uint32_t block;
    uint64_t from;
  };
  std::vector<Move> moves;
  for (uint32_t block : BlocksIn(room)) moves.push_back({block, image_.BlockOffset(block)});
  std::sort(moves.begin(), moves.end(),
            [](const Move& a, const Move& b) { return a.from < b.from; });
  const uint64_t first_copy = RoundUpToSector(std::max(image_.next_block_offset_, room.end()));
  const uint64_t space_end = first_copy + moves.size() * block_bytes;
  if (space_end / kSectorSize >= kUnallocatedBlock) return kBlockAllocationFailure;
  if (space_end > image_.footer_offset_) {
    // The file grows with a valid footer (the old content) at its new end
    // before the old footer's place is given to the table or a copy.
    Status s = image_.WriteFooterAt(space_end);
    if (s != kOk) return s;  // a torn footer beyond the old one is harmless
    s = file_.Sync();
    if (s != kOk) return image_.Fail(s);
    image_.footer_offset_ = space_end;
  }
  image_.next_block_offset_ = std::max(image_.next_block_offset_, space_end);
  if (moves.empty()) return kOk;
  for (size_t i = 0; i < moves.size(); ++i) {
    KTVHD_RETURN_IF_ERROR(Copy(moves[i].from, first_copy + i * block_bytes, block_bytes));
    // No entry points at a copy yet: a stop leaves the old disk.
    KTVHD_RETURN_IF_ERROR(meter_->Advance(block_bytes));
  }
  Status s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  for (size_t i = 0; i < moves.size(); ++i) {
    const uint64_t to = first_copy + i * block_bytes;
    KTVHD_RETURN_IF_ERROR(
        image_.CommitBlockEntry(moves[i].block, static_cast<uint32_t>(to / kSectorSize)));
  }
  // Durable before the old places are overwritten.
  KTVHD_RETURN_IF_ERROR(image_.Flush());
  result_.moved_blocks = static_cast<uint32_t>(moves.size());
  return kOk;
}

// The sectors of the old last block past the old end were never part of
// the disk; once they are, they must read as zeros.
Status ImageResizer::ZeroPastOldEnd() {
  const uint32_t per_block = image_.sectors_per_block_;
  const uint32_t within = static_cast<uint32_t>(image_.sector_count() % per_block);
  const uint32_t last = static_cast<uint32_t>(image_.bat_.size() - 1);
  if (within == 0 || image_.bat_[last] == kUnallocatedBlock) return kOk;
  const uint64_t offset =
      image_.BlockOffset(last) + image_.bitmap_bytes_ + uint64_t{within} * kSectorSize;
  const uint64_t bytes = uint64_t{per_block - within} * kSectorSize;
  uint64_t found = 0;
  KTVHD_RETURN_IF_ERROR(FirstDataSector(offset, bytes, &found));
  if (found == bytes) return kOk;
  return Fill(offset + found, bytes - found, 0);
}

// The header's table length: the header as it is on disk with only that
// field and the checksum changed, so every other byte stays as found.
Status ImageResizer::SetTableLength(uint32_t entries) {
  const uint64_t at = image_.footer_.data_offset;
  uint8_t raw[kDynamicHeaderSize];
  KTVHD_RETURN_IF_ERROR(file_.ReadAt(at, raw, sizeof raw));
  StoreBE32(raw + kMaxTableEntriesField, entries);
  StoreBE32(raw + kHeaderChecksumField, VhdChecksum(raw, sizeof raw, kHeaderChecksumField));
  DynamicHeader updated;
  if (DecodeDynamicHeader(raw, &updated) != kOk) return kSparseHeaderCorrupt;
  Status s = file_.WriteAt(at, raw, kSectorSize);
  if (s == kOk) s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  image_.header_.max_table_entries = entries;
  return kOk;
}

Status ImageResizer::WriteFooters(const Footer& footer) {
  uint8_t raw[kFooterSize];
  EncodeFooter(footer, raw);
  Status s = file_.WriteAt(image_.footer_offset_, raw, sizeof raw);
  if (s == kOk) s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  image_.footer_ = footer;
  s = file_.WriteAt(0, raw, sizeof raw);
  if (s == kOk) s = file_.Sync();
  if (s != kOk) return image_.Fail(s);
  return kOk;
}

// Where in [offset, offset + bytes) of the file the first sector that is
// not all zeros starts, relative to offset; bytes when there is none.
Status ImageResizer::FirstDataSector(uint64_t offset, uint64_t bytes, uint64_t* found,
                                     bool counted) {
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), bytes - done));
    KTVHD_RETURN_IF_ERROR(file_.ReadAt(offset + done, piece_.data(), n));
    if (counted) KTVHD_RETURN_IF_ERROR(meter_->Advance(n));
    if (!AllZero(piece_.data(), n)) {
      for (size_t s = 0;; s += kSectorSize) {
        if (!AllZero(piece_.data() + s, std::min(kSectorSize, n - s))) {
          *found = done + s;
          return kOk;
        }
      }
    }
    done += n;
  }
  *found = bytes;
  return kOk;
}

Status ImageResizer::Fill(uint64_t offset, uint64_t bytes, uint8_t value) {
  std::memset(piece_.data(), value, piece_.size());
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), bytes - done));
    KTVHD_RETURN_IF_ERROR(file_.WriteAt(offset + done, piece_.data(), n));
    done += n;
  }
  return kOk;
}

Status ImageResizer::Copy(uint64_t from, uint64_t to, uint64_t bytes) {
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), bytes - done));
    KTVHD_RETURN_IF_ERROR(file_.ReadAt(from + done, piece_.data(), n));
    KTVHD_RETURN_IF_ERROR(file_.WriteAt(to + done, piece_.data(), n));
    done += n;
  }
  return kOk;
}

Status ResizeImage(Image& image, uint64_t new_size, ResizeResult* result,
                   const ProgressCallback& progress) {
  ResizeResult local;
  ImageResizer resizer(image, local, progress);
  Status s = resizer.Run(new_size);
  if (result != nullptr) *result = local;
  return s;
}

}  // namespace vhd
