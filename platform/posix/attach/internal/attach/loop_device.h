// Loop devices: binding one to the file the server presents, its partitions,
// and unbinding it again.
//
// The kernel of this machine kind has no partition-table parsers, so
// LO_FLAGS_PARTSCAN alone creates no /dev/loopNpM; partitions are added with
// BLKPG. PARTSCAN is still always set: with it the kernel drops BLKPG-added
// partitions when the device is cleared (without it they would outlive the
// binding as stale nodes), and on kernels that do parse tables it does the
// work itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "win32/types.h"

namespace attach {

std::string LoopDevicePath(int index);
// "/dev/loopN" -> N; false for anything else (partitions included).
bool ParseLoopDevicePath(const std::string& path, int* index);

// The loop device behind block device number device, the whole disk or one
// of its partitions: *index is the whole disk's, *name the device's own
// ("loopN" or "loopNpM"). False for a device that is not a loop device's.
bool LoopOfBlockDevice(dev_t device, int* index, std::string* name);

// The loop device path names as a whole disk ("/dev/loopN", or any other
// path of that device node); false for a partition and anything else.
bool WholeLoopDevice(const std::string& path, int* index);

// Binds a free loop device to file_fd's file: direct I/O, partition scanning,
// read-only when asked, no autoclear (the binding outlives every opener).
// label is recorded as the loop's file name (the kernel keeps 63 bytes of it).
DWORD BindLoopDevice(int file_fd, bool read_only, const std::string& label, int* index);

// The file a bound loop device reads, in full (sysfs does not truncate it);
// false when the device is not bound.
bool LoopBackingFile(int index, std::string* path);

struct PartitionExtent {
  int number;       // 1-based, as in /dev/loopNpM
  uint64_t start;   // bytes
  uint64_t length;  // bytes
};

// Adds the partitions the kernel did not find itself; existing ones are kept.
DWORD AddLoopPartitions(int index, const std::vector<PartitionExtent>& partitions);

// Unbinds the device and waits until the kernel has let go of its file.
// With refuse_if_in_use, a device that someone holds exclusively (a mounted
// volume on it or on one of its partitions) is left alone and the answer is
// ERROR_DEVICE_IN_USE. ERROR_NOT_READY when the device was not bound.
DWORD UnbindLoopDevice(int index, bool refuse_if_in_use, std::chrono::milliseconds timeout);

}  // namespace attach
