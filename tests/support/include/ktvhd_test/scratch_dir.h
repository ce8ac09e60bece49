// A fresh, empty folder for one test, removed with everything in it when the
// test ends: links are removed, never followed, and on POSIX any file system
// a test mounted below it is detached first.
#pragma once

#include <string>

#include "ktvhd.h"

namespace ktvhd_test {

// Paths as the library's wide exports take them.
using WString = std::basic_string<KTVHD_WCHAR>;

// The platform's path separator.
extern const KTVHD_WCHAR kSeparator;

class ScratchDir {
 public:
  // Throws std::runtime_error when no folder can be made.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Absolute, without a trailing separator.
  const WString& wide_path() const { return wide_path_; }
  WString Join(const WString& name) const { return wide_path_ + kSeparator + name; }

  // In UTF-8, as the engine takes paths.
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + char(kSeparator) + name; }
  std::string operator/(const std::string& name) const { return Join(name); }
#ifndef _WIN32
  // Join(name) in UTF-16; name is ASCII (scratch paths are).
  WString Wide(const std::string& name) const;
#endif

 private:
  std::string path_;
  WString wide_path_;
};

}  // namespace ktvhd_test
