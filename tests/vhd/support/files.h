// Whole-file helpers.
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

}  // namespace ktvhd_test
