// A fresh, empty folder for one test, removed with everything in it (links
// are removed, never followed) when the test ends.
#pragma once

#include <string>

#include "ktvhd.h"

namespace ktvhd_test {

using WString = std::basic_string<KTVHD_WCHAR>;

// The platform's path separator.
extern const KTVHD_WCHAR kSeparator;

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when the folder could not be made; path() is then empty.
  bool ok() const { return !path_.empty(); }
  // Absolute, without a trailing separator.
  const WString& path() const { return path_; }
  WString Join(const WString& name) const { return path_ + kSeparator + name; }

 private:
  WString path_;
};

}  // namespace ktvhd_test
