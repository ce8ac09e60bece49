#include "footer_codec.h"

#include <cstring>

#include "byte_order.h"
#include "checksum.h"

namespace vhd {

namespace {

constexpr char kCookie[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
constexpr size_t kChecksumOffset = 64;

}  // namespace

void EncodeFooter(const Footer& f, uint8_t* out) {
  std::memset(out, 0, kFooterSize);
  std::memcpy(out, kCookie, sizeof kCookie);
  StoreBE32(out + 8, f.features);
  StoreBE32(out + 12, f.format_version);
  StoreBE64(out + 16, f.data_offset);
  StoreBE32(out + 24, f.timestamp);
  StoreBE32(out + 28, f.creator_application);
  StoreBE32(out + 32, f.creator_version);
  StoreBE32(out + 36, f.creator_host_os);
  StoreBE64(out + 40, f.original_size);
  StoreBE64(out + 48, f.current_size);
  StoreBE16(out + 56, f.geometry.cylinders);
  out[58] = f.geometry.heads;
  out[59] = f.geometry.sectors_per_track;
  StoreBE32(out + 60, static_cast<uint32_t>(f.disk_type));
  std::memcpy(out + 68, f.unique_id.data(), f.unique_id.size());
  out[84] = f.saved_state;
  std::memcpy(out + 85, f.reserved.data(), f.reserved.size());
  StoreBE32(out + kChecksumOffset, VhdChecksum(out, kFooterSize, kChecksumOffset));
}

Status DecodeFooter(const uint8_t* in, Footer* f) {
  if (std::memcmp(in, kCookie, sizeof kCookie) != 0) return kDriveFooterMissing;
  if (LoadBE32(in + kChecksumOffset) != VhdChecksum(in, kFooterSize, kChecksumOffset)) {
    return kDriveFooterChecksumMismatch;
  }
  f->features = LoadBE32(in + 8);
  f->format_version = LoadBE32(in + 12);
  f->data_offset = LoadBE64(in + 16);
  f->timestamp = LoadBE32(in + 24);
  f->creator_application = LoadBE32(in + 28);
  f->creator_version = LoadBE32(in + 32);
  f->creator_host_os = LoadBE32(in + 36);
  f->original_size = LoadBE64(in + 40);
  f->current_size = LoadBE64(in + 48);
  f->geometry.cylinders = LoadBE16(in + 56);
  f->geometry.heads = in[58];
  f->geometry.sectors_per_track = in[59];
  uint32_t type = LoadBE32(in + 60);
  std::memcpy(f->unique_id.data(), in + 68, f->unique_id.size());
  f->saved_state = in[84];
  std::memcpy(f->reserved.data(), in + 85, f->reserved.size());

  if ((f->format_version >> 16) != 1) return kFormatUnsupportedVersion;
  if (type < 2 || type > 4) return kFormatUnknown;
  f->disk_type = static_cast<DiskType>(type);
  if (f->disk_type == DiskType::kFixed) {
    // Old writers followed the format text's 32-bit all-ones literally.
    if (f->data_offset != kFixedDataOffset && f->data_offset != 0xFFFFFFFFu) {
      return kDriveFooterCorrupt;
    }
  } else if (f->data_offset < kFooterSize || f->data_offset % kSectorSize != 0) {
    return kDriveFooterCorrupt;
  }
  if (f->current_size == 0 || f->current_size % kSectorSize != 0 ||
      f->current_size > kMaxReadableVirtualSize) {
    return kInvalidSize;
  }
  return kOk;
}

const char* DiskTypeName(DiskType type) {
  switch (type) {
    case DiskType::kFixed:
      return "fixed";
    case DiskType::kDynamic:
      return "dynamic";
    case DiskType::kDifferencing:
      return "differencing";
  }
  return "unknown";
}

namespace {

constexpr uint64_t kMaxChsSectors = 65535ull * 16 * 255;

uint64_t SectorsOf(const Geometry& g) {
  return uint64_t{g.cylinders} * g.heads * g.sectors_per_track;
}

bool IsLargestGeometry(const Geometry& g) {
  return g.cylinders == 65535 && g.heads == 16 && g.sectors_per_track == 255;
}

}  // namespace

bool ReadersTakeSizeFromGeometry(const Footer& footer) {
  static const uint32_t kCurrentSizeCreators[] = {FourCC("win "), FourCC("qem2"), FourCC("d2v "),
                                                  uint32_t{0x74617000} /* "tap\0" */,
                                                  FourCC("CTXS")};
  for (uint32_t creator : kCurrentSizeCreators) {
    if (footer.creator_application == creator) return false;
  }
  return !IsLargestGeometry(footer.geometry);
}

uint64_t SizeTheGeometryExpresses(uint64_t size) {
  uint64_t sectors = (size + kSectorSize - 1) / kSectorSize;
  // Each step goes to the next cylinder of the geometry found; where that
  // crosses to another heads-and-sectors choice the loop goes on from
  // there. Sizes only grow, and the largest geometry ends it.
  for (;;) {
    const Geometry g = GeometryForSectors(sectors);
    if (sectors >= kMaxChsSectors || IsLargestGeometry(g)) return sectors * kSectorSize;
    const uint64_t expressed = SectorsOf(g);
    if (expressed == sectors) return sectors * kSectorSize;
    sectors = (uint64_t{g.cylinders} + 1) * g.heads * g.sectors_per_track;
  }
}

Geometry GeometryForSectors(uint64_t total_sectors) {
  constexpr uint64_t kMaxChs = 65535ull * 16 * 255;
  uint64_t ts = total_sectors > kMaxChs ? kMaxChs : total_sectors;
  uint64_t spt, heads, cth;
  if (ts >= 65535ull * 16 * 63) {
    spt = 255;
    heads = 16;
    cth = ts / spt;
  } else {
    spt = 17;
    cth = ts / spt;
    heads = (cth + 1023) / 1024;
    if (heads < 4) heads = 4;
    if (cth >= heads * 1024 || heads > 16) {
      spt = 31;
      heads = 16;
      cth = ts / spt;
    }
    if (cth >= heads * 1024) {
      spt = 63;
      heads = 16;
      cth = ts / spt;
    }
  }
  Geometry g;
  g.cylinders = static_cast<uint16_t>(cth / heads);
  g.heads = static_cast<uint8_t>(heads);
  g.sectors_per_track = static_cast<uint8_t>(spt);
  return g;
}

}  // namespace vhd
