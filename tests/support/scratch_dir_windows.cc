#include <ktvhd_platform.h>

#include <stdexcept>
#include <string>

#include "ktvhd_test/scratch_dir.h"

namespace ktvhd_test {

const KTVHD_WCHAR kSeparator = L'\\';

namespace {

// Removes path and everything below it; junctions and directory links are
// removed as themselves, never entered.
void RemoveTree(const WString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        WString name = entry.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

ScratchDir::ScratchDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[64];
    swprintf(name, 64, L"ktvhd-test-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(), attempt);
    WString candidate = WString(base) + name;
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      // Temporary folders' names are ASCII here; anything else would not
      // survive the narrowing to path(), so it is refused.
      for (wchar_t c : candidate) {
        if (c >= 0x80) {
          RemoveDirectoryW(candidate.c_str());
          throw std::runtime_error("the temporary folder's name is not ASCII");
        }
        path_.push_back(static_cast<char>(c));
      }
      wide_path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

ScratchDir::~ScratchDir() { RemoveTree(wide_path_); }

}  // namespace ktvhd_test
