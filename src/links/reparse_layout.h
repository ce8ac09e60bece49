// The platform's REPARSE_DATA_BUFFER, as byte offsets (all fields
// little-endian):
//
//   0  reparse tag                  32 bits
//   4  data length (size - 8)       16 bits
//   6  reserved                     16 bits
//   8  substitute-name offset       16 bits, from the name area
//  10  substitute-name length       16 bits, bytes, no terminator
//  12  print-name offset            16 bits, from the name area
//  14  print-name length            16 bits, bytes, no terminator
//  16  mount point: name area       / symbolic link: 32-bit flags
//  20                               / symbolic link: name area
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ktvhd {

constexpr size_t kReparseTagOffset = 0;
constexpr size_t kReparseDataLengthOffset = 4;
constexpr size_t kReparseHeaderBytes = 8;
constexpr size_t kSubstituteNameOffsetField = 8;
constexpr size_t kSubstituteNameLengthField = 10;
constexpr size_t kPrintNameOffsetField = 12;
constexpr size_t kPrintNameLengthField = 14;
constexpr size_t kMountPointNameArea = 16;
constexpr size_t kSymbolicLinkNameArea = 20;

constexpr uint32_t kTagMountPoint = 0xA0000003u;
constexpr uint32_t kTagSymbolicLink = 0xA000000Cu;

// The query buffer: large enough for a mount point to a 259-character path
// named in both forms.
constexpr size_t kReparseReadBufferBytes = 1062;

inline uint16_t Load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Store16(unsigned char* p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}
inline void Store32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace ktvhd
