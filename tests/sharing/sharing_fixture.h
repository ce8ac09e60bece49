// A fresh pair of disks (a dynamic parent and a differencing child over it)
// for each case, and the check of one pair of openers on them.
#pragma once

#include <string>

#include "ktvhd_platform.h"
#include "openers.h"
#include "ktvhd_test/scratch_dir.h"

namespace sharing_test {

enum class Target { kChild, kParent };
enum class Where { kThisProcess, kAnotherProcess };

class DiskPair {
 public:
  DiskPair();
  DiskPair(const DiskPair&) = delete;
  DiskPair& operator=(const DiskPair&) = delete;

  bool ok() const { return ok_; }
  std::string child() const { return folder_.Join("child.vhd"); }
  std::string parent() const { return folder_.Join("parent.vhd"); }
  std::string path(Target target) const { return target == Target::kChild ? child() : parent(); }

 private:
  ktvhd_test::ScratchDir folder_;
  bool ok_ = false;
};

struct OpenerPair {
  Opener first;
  Target first_on;
  Opener second;
  Target second_on;
  DWORD expected;  // what the second open returns
};

// The whole file's bytes ("" when it cannot be read).
std::string ReadAll(const std::string& path);

// Opens pair.first (here or in another process) on fresh disks, then
// pair.second in this process, and expects pair.expected from it; when the
// second is refused, neither file may have changed.
void CheckPair(const OpenerPair& pair, Where where);

// Opens opener on path while something else holds the disks, expects
// `expected`, and when refused expects the disks' bytes unchanged.
void CheckSecond(const DiskPair& disks, Opener opener, Target target, DWORD expected);

}  // namespace sharing_test
