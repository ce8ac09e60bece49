// The hard disk footer's bytes: 512 at the end of every VHD file, with a
// byte-identical copy at offset 0 in dynamic and differencing disks.
//
//   off size field                  off size field
//     0   8  cookie "conectix"        48   8  current (virtual) size
//     8   4  features (0x2 always)    56   4  geometry C(16) H(8) S(8)
//    12   4  format version 1.0       60   4  disk type 2/3/4
//    16   8  data offset (header)     64   4  checksum
//    24   4  time stamp (since 2000)  68  16  unique id
//    28   4  creator application      84   1  saved state
//    32   4  creator version          85 427  reserved (kept as found)
//    36   4  creator host OS
//    40   8  original size
#pragma once

#include <cstdint>

#include "vhd/footer.h"
#include "vhd/status.h"

namespace vhd {

// Four ASCII characters packed big-endian, as the creator fields hold them.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Writes the 512 footer bytes, checksum included.
void EncodeFooter(const Footer& footer, uint8_t* out);

// Parses and checks 512 footer bytes:
//   kDriveFooterMissing            cookie absent
//   kDriveFooterChecksumMismatch  checksum wrong
//   kFormatUnsupportedVersion      major version other than 1
//   kFormatUnknown                  disk type not 2, 3 or 4
//   kDriveFooterCorrupt            data offset wrong for the type
//   kInvalidSize                    size zero, unaligned or huge
Status DecodeFooter(const uint8_t* bytes, Footer* footer);

// Largest virtual size this engine reads (format-wise a dynamic disk could
// claim more; nothing real does).
constexpr uint64_t kMaxReadableVirtualSize = uint64_t{1} << 44;

// The CHS geometry for a disk of total_sectors, by the rounding-down
// algorithm of the VHD format's appendix (so C*H*S may fall short of the
// size; the current size field, not the geometry, is the disk's size).
Geometry GeometryForSectors(uint64_t total_sectors);

}  // namespace vhd
