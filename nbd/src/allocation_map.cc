#include "nbd/allocation_map.h"

#include <mutex>
#include <shared_mutex>

namespace ktnbd {

namespace {

constexpr uint64_t kSector = 512;

// The run of sectors from `sector` (at most `limit`) that one level decides:
// stored there, stored further down, or a hole all the way down. A
// differencing level's clear bit passes the question to its parent; a
// dynamic level's clear bit (or a differencing level with no parent open)
// means zeros.
vhd::Status QueryChainRun(vhd::Chain& chain, uint64_t sector, uint64_t limit, bool* stored,
                          uint64_t* run) {
  for (size_t level = 0; level < chain.level_count(); ++level) {
    vhd::Image& image = chain.level(level);
    bool present = false;
    uint32_t level_run = 0;
    KTVHD_RETURN_IF_ERROR(image.QueryRun(sector, limit, &present, &level_run));
    limit = level_run;
    if (present) {
      *stored = true;
      *run = limit;
      return vhd::kOk;
    }
    if (!image.differencing()) break;
  }
  *stored = false;
  *run = limit;
  return vhd::kOk;
}

}  // namespace

vhd::Status MapAllocation(vhd::Chain& chain, uint64_t offset, uint64_t length, bool first_only,
                          std::vector<MappedRange>* ranges) {
  ranges->clear();
  const uint64_t size = chain.virtual_size();
  if (offset % kSector != 0 || length % kSector != 0 || offset > size || length > size - offset) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_lock<std::shared_mutex> reading(chain.io_mutex());
  uint64_t sector = offset / kSector;
  uint64_t remaining = length / kSector;
  while (remaining > 0) {
    bool stored = false;
    uint64_t run = 0;
    KTVHD_RETURN_IF_ERROR(QueryChainRun(chain, sector, remaining, &stored, &run));
    if (!ranges->empty() && ranges->back().stored == stored) {
      ranges->back().length += run * kSector;
    } else {
      if (first_only && !ranges->empty()) break;
      ranges->push_back(MappedRange{sector * kSector, run * kSector, stored});
    }
    sector += run;
    remaining -= run;
  }
  return vhd::kOk;
}

}  // namespace ktnbd
