// The dynamic disk header of dynamic and differencing disks: 1024 bytes at
// the footer's data offset.
//
//   off size field                   off size field
//     0   8  cookie "cxsparse"         40  16  parent unique id
//     8   8  data offset (all ones)    56   4  parent time stamp
//    16   8  table (BAT) offset        60   4  reserved
//    24   4  header version 1.0        64 512  parent name, UTF-16BE
//    28   4  max table entries        576 192  8 parent locators
//    32   4  block size               768 256  reserved
//    36   4  checksum
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vhd/parent_locator.h"
#include "vhd/status.h"
#include "vhd/unique_id.h"

namespace vhd {

constexpr size_t kDynamicHeaderSize = 1024;
constexpr uint32_t kHeaderVersion = 0x00010000;
constexpr size_t kParentNameUnits = 256;
constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = 256u << 20;

struct DynamicHeader {
  uint64_t data_offset = ~uint64_t{0};
  uint64_t table_offset = 0;
  uint32_t header_version = kHeaderVersion;
  uint32_t max_table_entries = 0;
  uint32_t block_size = 0;
  UniqueId parent_unique_id{};
  uint32_t parent_timestamp = 0;
  uint32_t reserved1 = 0;
  // Up to the first NUL; at most 256 UTF-16 units.
  std::u16string parent_unicode_name;
  std::array<ParentLocator, kParentLocatorCount> parent_locators{};
  std::array<uint8_t, 256> reserved2{};
};

// Writes the 1024 header bytes, checksum included. A parent name longer
// than 256 units is cut (callers keep it shorter).
void EncodeDynamicHeader(const DynamicHeader& header, uint8_t* out);

// Parses and checks what does not depend on the file around it:
//   ERROR_VHD_SPARSE_HEADER_CORRUPT              cookie or data offset wrong
//   ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH    checksum wrong
//   ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION  major version other than 1
//   ERROR_VHD_INVALID_BLOCK_SIZE                 not a power of two in
//                                                [512 B, 256 MiB]
Status DecodeDynamicHeader(const uint8_t* bytes, DynamicHeader* header);

}  // namespace vhd
