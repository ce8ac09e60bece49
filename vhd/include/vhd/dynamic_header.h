// The dynamic disk header record of dynamic and differencing disks
// (Image::header()). The byte layout and the codec are the engine's own
// (src/dynamic_header_codec.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vhd/parent_locator.h"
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

}  // namespace vhd
