// Whole-file helpers and recognisable test data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktvhd_test {

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
uint64_t FileSize(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& folder);

// Bytes that differ per 512-byte sector and per seed, so misplaced sectors
// show.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed, uint64_t first_sector = 0);

}  // namespace ktvhd_test
