#include "ktvhd_test/pattern.h"

namespace ktvhd_test {

std::vector<uint8_t> Pattern(size_t size, uint32_t seed, uint64_t first_sector) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    uint64_t sector = first_sector + i / 512;
    uint32_t x = static_cast<uint32_t>(sector * 2654435761u) ^ (seed * 40503u) ^
                 static_cast<uint32_t>(i % 512) * 97u;
    out[i] = static_cast<uint8_t>((x >> 7) ^ x ^ seed);
  }
  return out;
}

}  // namespace ktvhd_test
