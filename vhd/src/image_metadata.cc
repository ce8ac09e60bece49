// Changing an image's identity and parent link.
#include <algorithm>
#include <cstring>

#include "block_table.h"
#include "dynamic_header_codec.h"
#include "parent_locator_codec.h"
#include "vhd/image.h"

namespace vhd {

Status Image::SetUniqueId(const UniqueId& id) {
  KTVHD_RETURN_IF_ERROR(CheckWritable());
  UniqueId old = footer_.unique_id;
  footer_.unique_id = id;
  Status s = WriteFooterAt(footer_offset_);
  if (s == kOk) s = file_->Sync();
  if (s != kOk) {
    footer_.unique_id = old;
    return Fail(s);
  }
  if (sparse()) {
    s = WriteFooterAt(0);
    if (s == kOk) s = file_->Sync();
    if (s != kOk) return Fail(s);
  }
  return kOk;
}

// Free space for locator text between the table and the first block, not
// overlapping anything in `taken`; 0 in *offset when there is none.
Status Image::FindLocatorSpace(uint64_t bytes, const std::vector<Extent>& taken, uint64_t* offset) {
  uint64_t limit = next_block_offset_;
  for (uint32_t e : bat_) {
    if (e != kUnallocatedBlock) limit = std::min(limit, uint64_t{e} * kSectorSize);
  }
  std::vector<Extent> sorted = taken;
  std::sort(sorted.begin(), sorted.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  uint64_t candidate =
      RoundUpToSector(header_.table_offset + BlockTableBytes(header_.max_table_entries));
  for (const Extent& e : sorted) {
    if (e.end() <= candidate) continue;
    if (e.offset >= candidate + bytes) break;
    candidate = RoundUpToSector(e.end());
  }
  *offset = candidate + bytes <= limit ? candidate : 0;
  return kOk;
}

Status Image::PlaceParentLink(const ParentLink& link, DynamicHeader* updated) {
  *updated = header_;
  updated->parent_unique_id = link.parent_unique_id;
  updated->parent_timestamp = link.parent_timestamp;
  updated->parent_unicode_name = link.parent_unicode_name;
  updated->parent_locators = {};
  std::vector<Extent> taken = MetadataExtents();
  size_t used = 0;
  for (const std::u16string* text : {&link.relative_locator, &link.absolute_locator}) {
    if (text->empty()) continue;
    std::string bytes = EncodeLocatorText(*text);
    const size_t length = bytes.size();
    uint64_t space = RoundUpToSector(length);
    uint64_t offset = 0;
    KTVHD_RETURN_IF_ERROR(FindLocatorSpace(space, taken, &offset));
    if (offset == 0) {
      // No room in front of the blocks: the text goes where the next block
      // would, with the footer moved on first as for a block.
      if (next_block_offset_ + space > footer_offset_) {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        KTVHD_RETURN_IF_ERROR(ReserveBlockSpaceLocked(space));
      }
      offset = next_block_offset_;
      next_block_offset_ += space;
    }
    bytes.resize(space, '\0');
    Status s = file_->WriteAt(offset, bytes.data(), bytes.size());
    if (s != kOk) return s;
    ParentLocator& l = updated->parent_locators[used++];
    l.platform_code =
        text == &link.relative_locator ? kLocatorWindowsRelative : kLocatorWindowsAbsolute;
    l.data_space = static_cast<uint32_t>(space);
    l.data_length = static_cast<uint32_t>(length);
    l.data_offset = offset;
    taken.push_back({offset, space});
  }
  return kOk;
}

Status Image::SetParentLink(const ParentLink& link) {
  KTVHD_RETURN_IF_ERROR(CheckWritable());
  if (!differencing()) return kInvalidType;
  if (link.parent_unicode_name.size() > kParentNameUnits) return kInvalidParameter;
  KTVHD_RETURN_IF_ERROR(Commit(false));
  DynamicHeader updated;
  KTVHD_RETURN_IF_ERROR(PlaceParentLink(link, &updated));
  Status s = file_->Sync();
  if (s != kOk) return Fail(s);
  // The commit point: one write of the whole header.
  uint8_t raw[kDynamicHeaderSize];
  EncodeDynamicHeader(updated, raw);
  s = file_->WriteAt(footer_.data_offset, raw, sizeof raw);
  if (s == kOk) s = file_->Sync();
  if (s != kOk) return Fail(s);
  header_ = updated;
  return kOk;
}

}  // namespace vhd
