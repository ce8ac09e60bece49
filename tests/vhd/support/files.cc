#include "vhd_test/files.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vhd_test {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string InFolder(const std::string& folder, const std::string& name) {
#ifdef _WIN32
  return folder + "\\" + name;
#else
  return folder + "/" + name;
#endif
}

#ifdef _WIN32
namespace {

// The path (ASCII, as scratch paths are) in the form that lifts the length
// limit: absolute, backslashes only, after "\\?\".
std::wstring LongForm(const std::string& path) {
  std::wstring wide(path.begin(), path.end());
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\') return L"\\\\?\\" + wide;
  return wide;
}

}  // namespace

bool FileExists(const std::string& path) {
  return GetFileAttributesW(LongForm(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(LongForm(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int MakeFolder(const std::string& path) {
  return CreateDirectoryW(LongForm(path).c_str(), nullptr) ? 0 : -1;
}

int HardLink(const std::string& from, const std::string& to) {
  return CreateHardLinkW(LongForm(to).c_str(), LongForm(from).c_str(), nullptr) ? 0 : -1;
}

int MovePath(const std::string& from, const std::string& to) {
  return MoveFileExW(LongForm(from).c_str(), LongForm(to).c_str(), 0) ? 0 : -1;
}

int ReplacePath(const std::string& from, const std::string& to) {
  return MoveFileExW(LongForm(from).c_str(), LongForm(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                              : -1;
}
#else
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700); }

int HardLink(const std::string& from, const std::string& to) {
  return link(from.c_str(), to.c_str());
}

int MovePath(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str());
}

int ReplacePath(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str());
}
#endif

uint64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<uint64_t>(st.st_size);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace vhd_test
