// Opening an image: footer, dynamic header, locators and table, each
// checked before anything is read through it, and sector reads.
#include "vhd/image.h"

#include <algorithm>
#include <cstring>

#include "block_table.h"
#include "dynamic_header_codec.h"
#include "footer_codec.h"
#include "parent_locator_codec.h"
#include "parent_switch.h"
#include "sector_bitmap.h"

namespace vhd {

namespace {

// Clean cached bitmaps are dropped once they take this much memory (2048
// bitmaps of 2 MiB blocks); dirty ones stay until committed.
constexpr size_t kBitmapCacheBytes = 1u << 20;

// The longest run QueryRun reports, in sectors (512 GiB): its count fits
// in 32 bits, and its bytes in a caller's 64-bit sums.
constexpr uint64_t kLongestRun = uint64_t{1} << 30;

}  // namespace

Status Image::Open(FileSystem& fs, const std::string& path, FileAccess access, LockMode lock,
                   std::unique_ptr<Image>* image) {
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(fs.Open(path, access, &file));
  if (lock != LockMode::kNone) KTVHD_RETURN_IF_ERROR(file->SetLock(lock));
  std::string real;
  KTVHD_RETURN_IF_ERROR(fs.RealPath(path, &real));
  // A header that a parent switch left torn is completed from its record.
  return ParentSwitch::LoadImage(fs, std::move(file), std::move(real),
                                 access == FileAccess::kReadWrite, image);
}

Status Image::Load(std::unique_ptr<File> file, std::string real_path, bool writable,
                   std::unique_ptr<Image>* image) {
  return LoadKeepingFile(&file, std::move(real_path), writable, nullptr, image);
}

Status Image::LoadKeepingFile(std::unique_ptr<File>* file, std::string real_path, bool writable,
                              const HeaderOverride* header, std::unique_ptr<Image>* image) {
  std::unique_ptr<Image> loaded(new Image);
  loaded->file_ = std::move(*file);
  loaded->path_ = std::move(real_path);
  loaded->writable_ = writable;
  loaded->header_override_ = header;
  Status s = loaded->file_->GetIdentity(&loaded->identity_);
  if (s == kOk) s = loaded->LoadMetadata();
  loaded->header_override_ = nullptr;
  if (s != kOk) {
    // Not loaded: nothing to commit, so the destructor must not try.
    loaded->writable_ = false;
    *file = std::move(loaded->file_);
    return s;
  }
  *image = std::move(loaded);
  return kOk;
}

Status Image::Reload() {
  if (writable_) return kInvalidState;
  std::unique_ptr<Image> fresh(new Image);
  fresh->file_ = std::move(file_);
  fresh->path_ = path_;
  Status s = fresh->LoadMetadata();
  file_ = std::move(fresh->file_);
  if (s != kOk) return s;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  footer_ = fresh->footer_;
  header_ = fresh->header_;
  sectors_per_block_ = fresh->sectors_per_block_;
  bitmap_bytes_ = fresh->bitmap_bytes_;
  bat_ = std::move(fresh->bat_);
  footer_offset_ = fresh->footer_offset_;
  next_block_offset_ = fresh->next_block_offset_;
  allocated_blocks_ = fresh->allocated_blocks_;
  bitmaps_.clear();
  return kOk;
}

Image::~Image() { Close(); }

Status Image::LoadMetadata() {
  uint64_t file_size = 0;
  KTVHD_RETURN_IF_ERROR(file_->GetSize(&file_size));
  bool tail_damaged = false, copy_differs = false;
  KTVHD_RETURN_IF_ERROR(LoadFooter(file_size, &tail_damaged, &copy_differs));
  if (!sparse()) {
    if (file_size != footer_.current_size + kFooterSize) return kInvalidFileSize;
    footer_offset_ = next_block_offset_ = footer_.current_size;
    return kOk;
  }
  KTVHD_RETURN_IF_ERROR(LoadSparseMetadata());
  if (writable_) KTVHD_RETURN_IF_ERROR(RepairFooters(tail_damaged, copy_differs));
  return kOk;
}

// The footer at the end is authoritative; the copy at offset 0 stands in
// when it is damaged (a torn write, or a writer that died while moving it).
Status Image::LoadFooter(uint64_t file_size, bool* tail_damaged, bool* copy_differs) {
  if (file_size < kFooterSize) return kDriveFooterMissing;
  footer_offset_ = file_size - kFooterSize;
  uint8_t tail[kFooterSize];
  KTVHD_RETURN_IF_ERROR(file_->ReadAt(footer_offset_, tail, kFooterSize));
  Status tail_status = DecodeFooter(tail, &footer_);
  uint8_t copy[kFooterSize];
  KTVHD_RETURN_IF_ERROR(file_->ReadAt(0, copy, kFooterSize));
  if (tail_status == kOk) {
    *copy_differs = sparse() && std::memcmp(tail, copy, kFooterSize) != 0;
    return kOk;
  }
  // Offset 0 of a fixed disk is disk data, so only a sparse copy counts.
  Footer from_copy;
  Status copy_status = DecodeFooter(copy, &from_copy);
  if (copy_status == kOk && from_copy.disk_type != DiskType::kFixed) {
    footer_ = from_copy;
    *tail_damaged = true;
    return kOk;
  }
  if (tail_status == kDriveFooterMissing && copy_status != kOk &&
      copy_status != kDriveFooterMissing) {
    return copy_status;
  }
  return tail_status;
}

Status Image::LoadSparseMetadata() {
  // Offsets come from the file: compare without sums that could wrap.
  if (footer_.data_offset > footer_offset_ ||
      footer_offset_ - footer_.data_offset < kDynamicHeaderSize) {
    return kSparseHeaderCorrupt;
  }
  uint8_t raw[kDynamicHeaderSize];
  if (header_override_ != nullptr) {
    if (header_override_->offset != footer_.data_offset) return kSparseHeaderChecksumMismatch;
    std::memcpy(raw, header_override_->bytes, kDynamicHeaderSize);
  } else {
    KTVHD_RETURN_IF_ERROR(file_->ReadAt(footer_.data_offset, raw, kDynamicHeaderSize));
  }
  KTVHD_RETURN_IF_ERROR(DecodeDynamicHeader(raw, &header_));

  sectors_per_block_ = header_.block_size / kSectorSize;
  bitmap_bytes_ = SectorBitmapBytes(sectors_per_block_);
  uint64_t needed_entries = (footer_.current_size + header_.block_size - 1) / header_.block_size;
  if (header_.max_table_entries < needed_entries) return kBlockAllocationTableCorrupt;
  uint64_t table_bytes = BlockTableBytes(header_.max_table_entries);
  if (header_.table_offset % kSectorSize != 0 || header_.table_offset < kFooterSize ||
      header_.table_offset > footer_offset_ ||
      footer_offset_ - header_.table_offset < table_bytes) {
    return kBlockAllocationTableCorrupt;
  }

  std::vector<Extent> metadata = {{0, kFooterSize},
                                  {footer_.data_offset, kDynamicHeaderSize},
                                  {header_.table_offset, table_bytes}};
  if (Overlaps(metadata[1], metadata[2])) return kBlockAllocationTableCorrupt;
  if (differencing()) {
    for (const ParentLocator& l : header_.parent_locators) {
      if (l.platform_code == kLocatorNone) continue;
      uint64_t reserved = 0;
      KTVHD_RETURN_IF_ERROR(LocatorReservedBytes(l, &reserved));
      Extent e{l.data_offset, reserved};
      if (l.data_offset % kSectorSize != 0 || l.data_offset < kFooterSize ||
          l.data_offset > footer_offset_ || footer_offset_ - l.data_offset < reserved) {
        return kSparseHeaderCorrupt;
      }
      for (const Extent& m : metadata) {
        if (Overlaps(e, m)) return kSparseHeaderCorrupt;
      }
      metadata.push_back(e);
    }
  }

  // Only the entries that cover the disk are read; the table may be longer.
  // They go straight into the table's own storage (a 2040 GiB disk's is
  // 4 MiB, and a second buffer of that size costs an open as much again in
  // fresh pages as the read itself).
  bat_.resize(needed_entries);
  KTVHD_RETURN_IF_ERROR(file_->ReadAt(header_.table_offset, bat_.data(), needed_entries * 4));
  KTVHD_RETURN_IF_ERROR(LoadBlockTableInPlace(&bat_, uint64_t{bitmap_bytes_} + header_.block_size,
                                              footer_offset_, metadata, &allocated_blocks_));
  next_block_offset_ = RoundUpToSector(footer_offset_);
  return kOk;
}

Status Image::RepairFooters(bool tail_damaged, bool copy_differs) {
  if (tail_damaged && footer_offset_ % kSectorSize == 0) {
    KTVHD_RETURN_IF_ERROR(WriteFooterAt(footer_offset_));
    KTVHD_RETURN_IF_ERROR(file_->Sync());
  }
  if (tail_damaged || copy_differs) {
    KTVHD_RETURN_IF_ERROR(WriteFooterAt(0));
    KTVHD_RETURN_IF_ERROR(file_->Sync());
  }
  return kOk;
}

Status Image::WriteFooterAt(uint64_t offset) {
  uint8_t raw[kFooterSize];
  EncodeFooter(footer_, raw);
  return file_->WriteAt(offset, raw, kFooterSize);
}

Status Image::GetPhysicalSize(uint64_t* bytes) { return file_->GetSize(bytes); }

Status Image::GetModificationTime(int64_t* unix_seconds) {
  return file_->GetModificationTime(unix_seconds);
}

uint64_t Image::UsedFileBytes() const {
  if (!sparse()) return footer_.current_size + kFooterSize;
  // Opening refused overlapping metadata, so the extents add up.
  uint64_t bytes = kFooterSize;
  for (const Extent& e : MetadataExtents()) bytes += e.length;
  return bytes + uint64_t{allocated_blocks_} * (uint64_t{bitmap_bytes_} + header_.block_size);
}

std::vector<Extent> Image::MetadataExtents() const {
  std::vector<Extent> extents;
  if (!sparse()) return extents;
  extents.push_back({0, kFooterSize});
  extents.push_back({footer_.data_offset, kDynamicHeaderSize});
  extents.push_back({header_.table_offset, BlockTableBytes(header_.max_table_entries)});
  if (differencing()) {
    for (const ParentLocator& l : header_.parent_locators) {
      uint64_t reserved = 0;
      if (l.platform_code == kLocatorNone || LocatorReservedBytes(l, &reserved) != kOk) continue;
      extents.push_back({l.data_offset, reserved});
    }
  }
  return extents;
}

Status Image::ReadLocatorText(size_t index, std::u16string* text) {
  if (index >= kParentLocatorCount) return kInvalidParameter;
  const ParentLocator& l = header_.parent_locators[index];
  std::string bytes(l.data_length, '\0');
  if (!bytes.empty()) KTVHD_RETURN_IF_ERROR(file_->ReadAt(l.data_offset, &bytes[0], bytes.size()));
  return DecodeLocatorText(bytes, text);
}

Status Image::CachedBitmapLocked(uint32_t block, CachedBitmap** entry) {
  auto it = bitmaps_.find(block);
  if (it != bitmaps_.end()) {
    *entry = &it->second;
    return kOk;
  }
  TrimBitmapCacheLocked();
  CachedBitmap loaded;
  loaded.bits.resize(bitmap_bytes_);
  KTVHD_RETURN_IF_ERROR(file_->ReadAt(BlockOffset(block), loaded.bits.data(), bitmap_bytes_));
  *entry = &bitmaps_.emplace(block, std::move(loaded)).first->second;
  return kOk;
}

void Image::TrimBitmapCacheLocked() {
  if (bitmaps_.size() * bitmap_bytes_ < kBitmapCacheBytes) return;
  for (auto it = bitmaps_.begin(); it != bitmaps_.end();) {
    it = it->second.dirty ? std::next(it) : bitmaps_.erase(it);
  }
}

void Image::ForgetBitmap(uint32_t block) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  bitmaps_.erase(block);
}

Status Image::QueryRun(uint64_t sector, uint64_t limit, bool* present, uint32_t* run) {
  if (sector >= sector_count() || limit == 0) return kInvalidParameter;
  limit = std::min(limit, sector_count() - sector);
  if (!sparse()) {
    *present = true;
    *run = static_cast<uint32_t>(std::min<uint64_t>(limit, kLongestRun));
    return kOk;
  }
  uint32_t block = static_cast<uint32_t>(sector / sectors_per_block_);
  uint32_t within = static_cast<uint32_t>(sector % sectors_per_block_);
  uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(limit, sectors_per_block_ - within));
  // Under the mutex: a writer may be allocating the block.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (bat_[block] == kUnallocatedBlock) {
    // On through the unallocated blocks that follow: a map of an empty
    // 2040 GiB disk is then four calls, not a million.
    const uint64_t most = std::min<uint64_t>(limit, kLongestRun);
    uint64_t sectors = span;
    for (size_t next = size_t{block} + 1;
         sectors < most && next < bat_.size() && bat_[next] == kUnallocatedBlock; ++next) {
      sectors += sectors_per_block_;
    }
    *present = false;
    *run = static_cast<uint32_t>(std::min(sectors, most));
    return kOk;
  }
  CachedBitmap* entry = nullptr;
  KTVHD_RETURN_IF_ERROR(CachedBitmapLocked(block, &entry));
  *present = TestSectorBit(entry->bits.data(), within);
  *run = SectorRunLength(entry->bits.data(), within, span);
  return kOk;
}

uint64_t Image::PresentSectorOffset(uint64_t sector) const {
  if (!sparse()) return sector * kSectorSize;
  uint32_t block = static_cast<uint32_t>(sector / sectors_per_block_);
  return BlockOffset(block) + bitmap_bytes_ + (sector % sectors_per_block_) * kSectorSize;
}

Status Image::ReadPresent(uint64_t sector, uint32_t count, void* data) {
  return file_->ReadAt(PresentSectorOffset(sector), data, size_t{count} * kSectorSize);
}

// The sectors' block is allocated and their bits set (in the cache at
// least), so nothing here needs ordering: a commit that makes them durable
// syncs this data first, and one that never comes leaves the old content.
Status Image::OverwritePresent(uint64_t sector, uint32_t count, const void* data) {
  if (!writable_) return kAccessDenied;
  return file_->WriteAt(PresentSectorOffset(sector), data, size_t{count} * kSectorSize);
}

}  // namespace vhd
