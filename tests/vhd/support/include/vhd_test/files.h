// Whole-file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vhd_test {

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
uint64_t FileSize(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& folder);
bool IsFolder(const std::string& path);
// folder and name joined with the platform's separator.
std::string InFolder(const std::string& folder, const std::string& name);
// 0 on success, as mkdir, link and rename return; on Windows paths past the
// old length limit work too.
int MakeFolder(const std::string& path);
int HardLink(const std::string& from, const std::string& to);
int MovePath(const std::string& from, const std::string& to);
// As MovePath, replacing a file at `to` (rename's POSIX meaning).
int ReplacePath(const std::string& from, const std::string& to);

}  // namespace vhd_test
