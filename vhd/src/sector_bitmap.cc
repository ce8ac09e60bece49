#include "sector_bitmap.h"

#include "vhd/footer.h"

namespace vhd {

uint32_t SectorBitmapBytes(uint32_t sectors_per_block) {
  uint32_t raw = (sectors_per_block + 7) / 8;
  return (raw + kSectorSize - 1) / kSectorSize * kSectorSize;
}

void SetSectorBits(uint8_t* bitmap, uint32_t first, uint32_t count) {
  uint32_t s = first, end = first + count;
  for (; s < end && (s & 7) != 0; ++s) bitmap[s >> 3] |= uint8_t(0x80 >> (s & 7));
  for (; s + 8 <= end; s += 8) bitmap[s >> 3] = 0xFF;
  for (; s < end; ++s) bitmap[s >> 3] |= uint8_t(0x80 >> (s & 7));
}

void ClearSectorBits(uint8_t* bitmap, uint32_t first, uint32_t count) {
  uint32_t s = first, end = first + count;
  for (; s < end && (s & 7) != 0; ++s) bitmap[s >> 3] &= uint8_t(~(0x80 >> (s & 7)));
  for (; s + 8 <= end; s += 8) bitmap[s >> 3] = 0;
  for (; s < end; ++s) bitmap[s >> 3] &= uint8_t(~(0x80 >> (s & 7)));
}

uint32_t SectorRunLength(const uint8_t* bitmap, uint32_t first, uint32_t limit) {
  if (limit == 0) return 0;
  bool value = TestSectorBit(bitmap, first);
  uint8_t whole = value ? 0xFF : 0x00;
  uint32_t s = first + 1, end = first + limit;
  while (s < end) {
    if ((s & 7) == 0 && s + 8 <= end && bitmap[s >> 3] == whole) {
      s += 8;
      continue;
    }
    if (TestSectorBit(bitmap, s) != value) break;
    ++s;
  }
  return s - first;
}

bool AllSectorBitsSet(const uint8_t* bitmap, uint32_t first, uint32_t count) {
  if (count == 0) return true;
  return TestSectorBit(bitmap, first) && SectorRunLength(bitmap, first, count) == count;
}

}  // namespace vhd
