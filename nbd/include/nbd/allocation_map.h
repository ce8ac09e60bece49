// Which virtual byte ranges of a chain hold data and which read as zeros
// because no level stores them, for NBD block status replies (so copies and
// maps skip holes).
#pragma once

#include <cstdint>
#include <vector>

#include "vhd/chain.h"
#include "vhd/status.h"

namespace nbd {

struct MappedRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  // False: no level stores these bytes, so they read as zeros.
  bool stored = false;
};

// Ranges covering [offset, offset + length) in order, adjacent ranges of the
// same kind merged; offset and length are sector multiples within the disk.
// With first_only, just the range that starts at offset. Safe beside the
// chain's own reads and writes.
vhd::Status MapAllocation(vhd::Chain& chain, uint64_t offset, uint64_t length, bool first_only,
                          std::vector<MappedRange>* ranges);

}  // namespace nbd
