// Re-pointing a differencing image at another parent so that no crash can
// leave its dynamic header torn, and opening an image whose header a crash
// did leave torn that way.
//
// The header is 1024 bytes over two sectors under one checksum, and a disk
// may write one sector of it and not the other: a torn header fails its
// checksum and the image no longer opens. So before the header is written,
// a switch record beside the image (IMAGE.relink) keeps the header's old
// and new bytes, synced, with the folder:
//
//   off  size  field (big-endian)
//     0     8  magic "KTVHDREL"
//     8     4  version (1)
//    12     4  zero
//    16     8  offset of the header in the image
//    24  1024  the header before the switch
//  1048  1024  the header after it
//  2072     4  CRC-32 (IEEE) of every byte before it
//
// An image whose header fails its checksum while each of its two sectors
// holds that sector's old or new bytes, and at least one the new ones, is
// opened with the new header (written back and the record removed when it
// is opened for writing): the switch had begun its commit write, and
// everything the new header points to was durable before the record was.
// A header that passes its checksum is read as it is, record or not; a
// record beside one opened for writing is removed (the writer's lock says
// no switch is under way).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vhd/dynamic_header.h"
#include "vhd/file.h"
#include "vhd/image.h"
#include "vhd/status.h"

namespace vhd {

constexpr size_t kSwitchRecordBytes = 24 + 2 * kDynamicHeaderSize + 4;

struct SwitchRecord {
  uint64_t header_offset = 0;
  std::array<uint8_t, kDynamicHeaderSize> old_header{};
  std::array<uint8_t, kDynamicHeaderSize> new_header{};
};

std::vector<uint8_t> EncodeSwitchRecord(const SwitchRecord& record);
// kFileCorrupt unless bytes are exactly one well-formed record whose new
// header passes its own checks.
Status DecodeSwitchRecord(const uint8_t* bytes, size_t size, SwitchRecord* record);

class ParentSwitch {
 public:
  static std::string RecordPath(const std::string& image_path) { return image_path + ".relink"; }

  // Records link in child (open for writing, differencing), in this order:
  //   1. pending allocations committed; the new locator texts written
  //      where the current header points at nothing; synced;
  //   2. the switch record created, written and synced, the folder synced;
  //   3. the new header written over the old one and synced: the commit
  //      point (either of its sectors reaching the disk makes it the new
  //      header, completed from the record);
  //   4. the record removed, the folder synced.
  // A failure before 3 leaves the old header and no record; a failure in
  // 3 leaves the image refusing further writes, its header old, new or
  // completed at the next open.
  static Status Switch(FileSystem& fs, Image& child, const ParentLink& link);

  // Image::Load, completing a header a switch left torn (see above).
  static Status LoadImage(FileSystem& fs, std::unique_ptr<File> file, std::string real_path,
                          bool writable, std::unique_ptr<Image>* image);
};

}  // namespace vhd
