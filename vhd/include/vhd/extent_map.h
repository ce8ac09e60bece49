// The extent map of a chain: which runs of the virtual disk are stored in
// which level's file, and where in it. It is what a host needs to serve
// reads from the files themselves (splicing, copying ranges) without
// knowing how an image lays out its blocks. Read-only; Chain::MapExtents
// makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vhd {

// DataExtent::level of a run that no level stores: it reads as zeros.
constexpr size_t kZeroExtent = std::numeric_limits<size_t>::max();

struct DataExtent {
  // Where the run lies on the virtual disk, in bytes (sector multiples).
  uint64_t offset = 0;
  uint64_t length = 0;
  // The level (0: the chain's own disk) whose file holds the run's bytes,
  // or kZeroExtent.
  size_t level = kZeroExtent;
  // Where the run's first byte lies in that level's file (0 for zeros).
  // The run's bytes follow it contiguously.
  uint64_t file_offset = 0;

  bool operator==(const DataExtent& o) const {
    return offset == o.offset && length == o.length && level == o.level &&
           file_offset == o.file_offset;
  }
};

}  // namespace vhd
