#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ktvhd_test/scratch_dir.h"

namespace ktvhd_test {

const KTVHD_WCHAR kSeparator = u'/';

namespace {

WString AsciiToWide(const std::string& ascii) {
  WString wide;
  for (char c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80)
      throw std::runtime_error("not an ASCII path: " + ascii);
    wide.push_back(static_cast<KTVHD_WCHAR>(c));
  }
  return wide;
}

// The mount points at or below folder, deepest first.
std::vector<std::string> MountsBelow(const std::string& folder) {
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    if (point == folder || point.compare(0, folder.size() + 1, folder + "/") == 0)
      found.push_back(point);
  }
  std::sort(found.rbegin(), found.rend());
  return found;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/ktvhd-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = pattern;
  wide_path_ = AsciiToWide(path_);
}

ScratchDir::~ScratchDir() {
  // Tests mount file systems (FUSE, loop devices, ramfs) below their folder;
  // none may survive it, and removal must not reach into one.
  for (const std::string& point : MountsBelow(path_)) umount2(point.c_str(), MNT_DETACH);
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

WString ScratchDir::Wide(const std::string& name) const { return AsciiToWide(Join(name)); }

}  // namespace ktvhd_test
