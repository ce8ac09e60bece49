// The sector bitmap in front of each block's data: one bit per sector, the
// most significant bit of byte 0 for the block's first sector. A set bit
// means the sector's data is in this block; a clear bit means zeros in a
// dynamic disk and "ask the parent" in a differencing disk. On disk the
// bitmap fills whole sectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vhd {

// On-disk bytes of the bitmap of a block of sectors_per_block sectors.
uint32_t SectorBitmapBytes(uint32_t sectors_per_block);

inline bool TestSectorBit(const uint8_t* bitmap, uint32_t sector) {
  return (bitmap[sector >> 3] >> (7 - (sector & 7))) & 1;
}

void SetSectorBits(uint8_t* bitmap, uint32_t first, uint32_t count);
void ClearSectorBits(uint8_t* bitmap, uint32_t first, uint32_t count);

// Number of sectors from `first` (at most `limit`) whose bits all equal the
// bit of `first`.
uint32_t SectorRunLength(const uint8_t* bitmap, uint32_t first, uint32_t limit);

// True when every bit of [first, first+count) is set.
bool AllSectorBitsSet(const uint8_t* bitmap, uint32_t first, uint32_t count);

}  // namespace vhd
