/*
 * Drives Linux loop devices: names them, binds a file to one, adds partitions and unbinds it.
 * Requests go through ioctl calls on /dev/loop-control and the device nodes, while the state of a
 * device is read from sysfs. A device counts as bound as long as its sysfs folder has a "loop"
 * entry.
 */
#include "attach/loop_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/unique_fd.h"
#include "base/win32_error.h"
#include "win32/errors.h"

namespace attach {

std::string LoopDevicePath(int index) { return "/dev/loop" + std::to_string(index); }

// Takes whole disks only: "/dev/loop7" gives 7, while "/dev/loop7p1" fails at the "p" and
// "/dev/loop" has no digits. The index is left alone on failure.
bool ParseLoopDevicePath(const std::string& path, int* index) {
  static const std::string kPrefix = "/dev/loop";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0 || path.size() == kPrefix.size()) {
    return false;
  }
  int value = 0;
  for (size_t i = kPrefix.size(); i < path.size(); ++i) {
    // The bound is tested before the digit is added, so the value can reach at most 1000000009,
    // which fits an int.
    if (path[i] < '0' || path[i] > '9' || value > 100000000) return false;
    value = value * 10 + (path[i] - '0');
  }
  *index = value;
  return true;
}

namespace {

std::string SysfsLoopDir(int index) { return "/sys/block/loop" + std::to_string(index); }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Accepts a disk or a partition of one. For partition 1 of loop0 the resolved folder ends in
// "loop0/loop0p1": the name becomes "loop0p1" and the index 0. The name is set even when the
// device turns out not to be a loop device.
bool LoopOfBlockDevice(dev_t device, int* index, std::string* name) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char real[PATH_MAX];
  if (realpath(link.c_str(), real) == nullptr) return false;
  std::string node = real;
  *name = BaseName(node);
  // A partition's sysfs folder sits inside its disk's.
  if (Exists(node + "/partition")) node = node.substr(0, node.rfind('/'));
  return ParseLoopDevicePath("/dev/" + BaseName(node), index);
}

bool WholeLoopDevice(const std::string& path, int* index) {
  struct stat st;
  std::string name;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
      !LoopOfBlockDevice(st.st_rdev, index, &name)) {
    return false;
  }
  // For a partition the name is that of the partition, such as "loop0p1", and differs from its
  // disk's.
  return name == "loop" + std::to_string(*index);
}

// The kernel takes its own reference to the file, so the caller's descriptor remains the caller's
// to close.
DWORD BindLoopDevice(int file_fd, bool read_only, const std::string& label, int* index) {
  base::UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) return base::ErrorFromErrno(errno);

  loop_config config;
  memset(&config, 0, sizeof(config));
  config.fd = static_cast<uint32_t>(file_fd);
  config.block_size = 512;
  config.info.lo_flags =
      LO_FLAGS_PARTSCAN | LO_FLAGS_DIRECT_IO | (read_only ? LO_FLAGS_READ_ONLY : 0);
  // The structure was zeroed and one byte is held back, so a label that is too long is cut but
  // still terminated.
  strncpy(reinterpret_cast<char*>(config.info.lo_file_name), label.c_str(), LO_NAME_SIZE - 1);

  // Another process may take the free device between our asking and our
  // binding; then it is simply the next free one's turn.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int free_index = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (free_index < 0) return base::ErrorFromErrno(errno);
    base::UniqueFd device(open(LoopDevicePath(free_index).c_str(), O_RDWR | O_CLOEXEC));
    if (!device.valid()) {
      // The index was reported free but its node is absent or not usable yet; ask again, which
      // uses up one attempt.
      if (errno == ENOENT || errno == ENXIO) continue;
      return base::ErrorFromErrno(errno);
    }
    if (ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
      *index = free_index;
      return ERROR_SUCCESS;
    }
    if (errno != EBUSY) return base::ErrorFromErrno(errno);
  }
  return ERROR_BUSY;
}

bool LoopBackingFile(int index, std::string* path) {
  std::ifstream in(SysfsLoopDir(index) + "/loop/backing_file");
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  *path = line;
  return true;
}

// Can be repeated: a partition that sysfs already shows is skipped, and EBUSY from the kernel is
// passed over too. A failure part way leaves the earlier partitions in place.
DWORD AddLoopPartitions(int index, const std::vector<PartitionExtent>& partitions) {
  if (partitions.empty()) return ERROR_SUCCESS;
  base::UniqueFd device(open(LoopDevicePath(index).c_str(), O_RDONLY | O_CLOEXEC));
  if (!device.valid()) return base::ErrorFromErrno(errno);
  const std::string name = "loop" + std::to_string(index);
  for (const PartitionExtent& p : partitions) {
    if (Exists(SysfsLoopDir(index) + "/" + name + "p" + std::to_string(p.number))) continue;
    blkpg_partition part;
    memset(&part, 0, sizeof(part));
    // BLKPG counts in bytes, not sectors, so the extents must be in bytes as well.
    part.start = static_cast<long long>(p.start);
    part.length = static_cast<long long>(p.length);
    part.pno = p.number;
    blkpg_ioctl_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof(part);
    arg.data = &part;
    if (ioctl(device.get(), BLKPG, &arg) != 0 && errno != EBUSY) {
      return base::ErrorFromErrno(errno);
    }
  }
  return ERROR_SUCCESS;
}

// Returns ERROR_NOT_READY when nothing is bound and ERROR_DEVICE_IN_USE when the exclusive open is
// refused. ERROR_TIMEOUT means the clear was accepted but has not finished, so the device may
// still go away later.
DWORD UnbindLoopDevice(int index, bool refuse_if_in_use, std::chrono::milliseconds timeout) {
  const std::string bound_marker = SysfsLoopDir(index) + "/loop";
  if (!Exists(bound_marker)) return ERROR_NOT_READY;
  // An exclusive open fails while a volume of the disk is mounted. Holding it
  // across the clear also keeps a mount from slipping in meanwhile.
  base::UniqueFd device(
      open(LoopDevicePath(index).c_str(), O_RDONLY | O_CLOEXEC | (refuse_if_in_use ? O_EXCL : 0)));
  if (!device.valid()) {
    if (errno == EBUSY) return ERROR_DEVICE_IN_USE;
    return base::ErrorFromErrno(errno);
  }
  if (ioctl(device.get(), LOOP_CLR_FD, 0) != 0) {
    // Someone else unbound it after the marker was checked.
    if (errno == ENXIO) return ERROR_NOT_READY;
    return base::ErrorFromErrno(errno);
  }
  // The kernel clears the device at its last close, which may be ours.
  device.Reset();
  // Usually gone within a millisecond; with a volume still mounted it may
  // take as long as that stays mounted, so the polling slows down.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(500);
  while (Exists(bound_marker)) {
    if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
    std::this_thread::sleep_for(pause);
    // The pauses run 0.5, 1, 2, 4 ms and so on up to 32, then stay at 50.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  return ERROR_SUCCESS;
}

}  // namespace attach
