#include "nbd/allocation_map.h"

#include "vhd/extent_map.h"

namespace nbd {

// The engine's extent map says which level holds each run and where; NBD
// only asks whether some level stores it, so runs of the same answer merge.
vhd::Status MapAllocation(vhd::Chain& chain, uint64_t offset, uint64_t length, bool first_only,
                          std::vector<MappedRange>* ranges) {
  ranges->clear();
  std::vector<vhd::DataExtent> extents;
  KTVHD_RETURN_IF_ERROR(chain.MapExtents(offset, length, &extents));
  for (const vhd::DataExtent& extent : extents) {
    const bool stored = extent.level != vhd::kZeroExtent;
    if (!ranges->empty() && ranges->back().stored == stored) {
      ranges->back().length += extent.length;
      continue;
    }
    if (first_only && !ranges->empty()) break;
    ranges->push_back(MappedRange{extent.offset, extent.length, stored});
  }
  return vhd::kOk;
}

}  // namespace nbd
