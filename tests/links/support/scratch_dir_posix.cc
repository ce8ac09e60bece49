#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support/scratch_dir.h"

namespace ktvhd_test {

const KTVHD_WCHAR kSeparator = u'/';

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                        "/ktvhd-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  // mkdtemp's names are ASCII, so each byte is one UTF-16 unit.
  path_.assign(pattern.begin(), pattern.end());
}

ScratchDir::~ScratchDir() {
  if (!ok()) return;
  std::string path(path_.begin(), path_.end());
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace ktvhd_test
