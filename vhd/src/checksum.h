// The VHD checksum: the ones' complement of the byte sum of a structure
// whose checksum field reads as zero (footer: 512 bytes, field at 64;
// dynamic header: 1024 bytes, field at 36).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vhd {

inline uint32_t VhdChecksum(const uint8_t* bytes, size_t size, size_t checksum_field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i >= checksum_field && i < checksum_field + 4) continue;
    sum += bytes[i];
  }
  return ~sum;
}

}  // namespace vhd
