// Recognisable test data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ktvhd_test {

// Bytes that differ per 512-byte sector and per seed, so misplaced sectors
// show; first_sector is the sector the first byte belongs to.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed, uint64_t first_sector = 0);

}  // namespace ktvhd_test
