// The hard disk footer record an image carries (Image::footer()): what the
// 512 bytes at the end of every VHD file say. The byte layout and the codec
// are the engine's own (src/footer_codec.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vhd/unique_id.h"

namespace vhd {

constexpr size_t kSectorSize = 512;
constexpr size_t kFooterSize = 512;

constexpr uint64_t RoundUpToSector(uint64_t v) {
  return (v + kSectorSize - 1) / kSectorSize * kSectorSize;
}

enum class DiskType : uint32_t {
  kFixed = 2,
  kDynamic = 3,
  kDifferencing = 4,
};

// "fixed", "dynamic" or "differencing"; "unknown" for any other value.
const char* DiskTypeName(DiskType type);

struct Geometry {
  uint16_t cylinders = 0;
  uint8_t heads = 0;
  uint8_t sectors_per_track = 0;
};

constexpr uint32_t kFeaturesReserved = 0x00000002;
constexpr uint32_t kFormatVersion = 0x00010000;
constexpr uint64_t kFixedDataOffset = ~uint64_t{0};
// Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC, from which the
// footer's time stamp and a child's parent time stamp count.
constexpr int64_t kVhdEpochUnixSeconds = 946684800;

struct Footer {
  uint32_t features = kFeaturesReserved;
  uint32_t format_version = kFormatVersion;
  uint64_t data_offset = kFixedDataOffset;
  uint32_t timestamp = 0;
  uint32_t creator_application = 0;
  uint32_t creator_version = 0;
  uint32_t creator_host_os = 0;
  uint64_t original_size = 0;
  uint64_t current_size = 0;
  Geometry geometry;
  DiskType disk_type = DiskType::kFixed;
  UniqueId unique_id{};
  uint8_t saved_state = 0;
  std::array<uint8_t, 427> reserved{};
};

}  // namespace vhd
