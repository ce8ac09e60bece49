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

// Whether readers of common tools take this disk's size from its CHS
// geometry (cylinders x heads x sectors per track) rather than from the
// current size field. qemu (7.2, measured) reads the current size for the
// creators "win " (Windows, Hyper-V, this engine), "qem2" (qemu with
// force_size), "d2v " (Disk2vhd), "tap\0" (XenServer) and "CTXS"
// (XenConverter), and for a disk whose geometry is the largest there is
// (65535/16/255); for every other creator, "qemu" and Virtual PC's "vpc "
// among them, it reads the geometry, as Virtual PC itself does.
bool ReadersTakeSizeFromGeometry(const Footer& footer);

// The smallest size of at least `size` bytes (whole sectors) that the
// geometry computed for it expresses exactly (C x H x S sectors), or that
// is past the largest geometry, where the readers above take the current
// size. Disks up to 127.5 GiB may need rounding up: 100 MiB becomes
// 104865792 bytes (1004/12/17).
uint64_t SizeTheGeometryExpresses(uint64_t size);

}  // namespace vhd
