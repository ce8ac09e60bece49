#include "ktvhd_test/fuse_ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace ktvhd_test {

namespace {

constexpr char kRingParameter[] = "/sys/module/fuse/parameters/enable_uring";
// Held shared by every process that relies on the parameter; holds the
// value the first of them found, for the last to put back.
constexpr char kRingLock[] = "/run/ktvhd-test-fuse-ring.lock";

char ReadRingParameter() {
  std::ifstream in(kRingParameter);
  char value = 0;
  in >> value;
  return value;
}

void WriteRingParameter(char value) {
  std::ofstream out(kRingParameter);
  out << value;
}

class RingAllowance {
 public:
  // A shared lock first: while anyone holds it, nobody puts the parameter
  // back, so a process that finds it on just keeps its shared lock and never
  // waits. Only one that finds it off asks for the exclusive lock to turn it
  // on; every other holder then found it off too and is asking the same, so
  // the wait is short. (Asking for the exclusive lock first starved behind a
  // stream of shared holders: a loaded run stalled a test for minutes.)
  void Hold() {
    if (fd_ >= 0 || geteuid() != 0 || !KernelHasFuseRing()) return;
    fd_ = open(kRingLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    flock(fd_, LOCK_SH);
    if (ReadRingParameter() != 'N') return;
    flock(fd_, LOCK_EX);
    if (ReadRingParameter() == 'N') {
      char recorded = 0;
      if (pread(fd_, &recorded, 1, 0) != 1 && pwrite(fd_, "N", 1, 0) != 1) {
        // Without the record nobody would put it back: leave it alone.
        flock(fd_, LOCK_UN);
        return;
      }
      WriteRingParameter('Y');
    }
    flock(fd_, LOCK_SH);
  }
  ~RingAllowance() {
    if (fd_ < 0) return;
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      char recorded = 0;
      if (pread(fd_, &recorded, 1, 0) == 1 && recorded == 'N') {
        WriteRingParameter('N');
        int ignored = ftruncate(fd_, 0);
        (void)ignored;
      }
    }
    close(fd_);
  }

 private:
  int fd_ = -1;
};

RingAllowance ring_allowance;

}  // namespace

bool KernelHasFuseRing() { return access(kRingParameter, F_OK) == 0; }

bool KernelAllowsFuseRing() { return ReadRingParameter() == 'Y'; }

void AllowFuseRingUntilExit() { ring_allowance.Hold(); }

int IoUringInstances(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = folder + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == "anon_inode:[io_uring]") ++count;
  }
  closedir(dir);
  return count;
}

int FuseRingQueues() {
  // "0-14", "0,2-3" and such: the highest number, plus one.
  std::ifstream in("/sys/devices/system/cpu/possible");
  std::string list;
  std::getline(in, list);
  const size_t last = list.find_last_of(",-");
  return atoi(list.c_str() + (last == std::string::npos ? 0 : last + 1)) + 1;
}

}  // namespace ktvhd_test
