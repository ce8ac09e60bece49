// Linux-only helpers for the link tests: paths as the kernel sees them,
// symbolic links made by ln -s, and a folder on a file system without
// extended attributes.
#pragma once

#include <string>

#include "ktvhd_test/scratch_dir.h"

namespace links_test {

using ktvhd_test::WString;

// The UTF-8 form of an ASCII path (all scratch paths are ASCII).
std::string Narrow(const WString& path);

// Runs `ln -s target link`; false (with why) when ln is missing or fails.
bool LnSymbolic(const std::string& target, const std::string& link, std::string* why);

// A ramfs mounted on a fresh folder: it keeps no extended attributes, so
// reparse points cannot be stored there. Needs the right to mount.
class RamfsMount {
 public:
  explicit RamfsMount(const WString& folder);
  ~RamfsMount();
  RamfsMount(const RamfsMount&) = delete;
  RamfsMount& operator=(const RamfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace links_test
