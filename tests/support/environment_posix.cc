#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "ktvhd_test/environment.h"

namespace ktvhd_test {

namespace {

// Opens path for reading and writing; errno on failure, 0 when it opened.
int OpenError(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

bool HaveTool(const std::string& name) {
  const char* path = getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool HaveFuse() { return OpenError("/dev/fuse") == 0; }

bool HaveFreeLoopDevice() {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return false;
  const bool free_one = ioctl(control, LOOP_CTL_GET_FREE) >= 0;
  close(control);
  return free_one;
}

bool KeepsUserXattrs(const std::string& folder) {
  const std::string probe = folder + "/.xattr-probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool kept = fsetxattr(fd, "user.ktvhd.probe", "1", 1, 0) == 0;
  close(fd);
  unlink(probe.c_str());
  return kept;
}

bool KeepsHoles(const std::string& folder) {
  const std::string probe = folder + "/.hole-probe";
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char byte = 1;
  const bool written = pwrite(fd, &byte, 1, 1 << 20) == 1;
  const off_t data = lseek(fd, 0, SEEK_DATA);
  close(fd);
  unlink(probe.c_str());
  return written && data >= (64 << 10);
}

bool RootOwnedPath(const std::string& path, std::string* which) {
  // Walked with lstat, as the server's check walks without following links:
  // a link on the way is not root's folder.
  std::string at = path;
  for (;;) {
    struct stat st;
    const bool exists = lstat(at.c_str(), &st) == 0;
    const bool root_only = exists && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // A root's sticky folder (/tmp) is fine: nobody else may replace what
    // root made in it.
    const bool sticky =
        exists && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (!root_only && !(sticky && at != path)) {
      if (which) *which = at;
      return false;
    }
    if (at == "/") return true;
    const size_t slash = at.find_last_of('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
  }
}

std::string AttachLacks() {
  if (!IsRoot()) return std::string(kNeedsRoot) + "attaching needs root";
  if (!HaveFuse())
    return std::string(kNeedsFuse) + "no usable /dev/fuse: " + strerror(OpenError("/dev/fuse"));
  if (!HaveFreeLoopDevice())
    return std::string(kNeedsLoop) + "no usable /dev/loop-control or no free loop device";
  return std::string();
}

std::string JunctionsLack(const std::string& folder) {
  if (KeepsUserXattrs(folder)) return std::string();
  return std::string(kNeedsXattr) + "junctions are kept in user extended attributes, which " +
         folder + "'s file system does not keep";
}

}  // namespace ktvhd_test
