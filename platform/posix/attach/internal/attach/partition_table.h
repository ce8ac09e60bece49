// The partitions a disk's partition table holds, so that the loop device can
// show them as /dev/loopNpM even on kernels without table parsers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "attach/loop_device.h"

namespace attach {

// Reads len bytes at offset of the disk; false on failure.
using SectorReader = std::function<bool(uint64_t offset, size_t len, void* buffer)>;

// Partitions of an MBR (primary, extended and logical, numbered 1-4 and 5 on
// as Linux numbers them) or of a GPT behind a protective MBR. Entries that
// do not fit on a disk of disk_size bytes are dropped; a disk without a valid
// table has no partitions.
std::vector<PartitionExtent> ReadPartitionTable(const SectorReader& read, uint64_t disk_size);

}  // namespace attach
