#include "vhd/merge.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "aligned_buffer.h"
#include "engine_access.h"
#include "progress_meter.h"

namespace vhd {

namespace {

// Sectors handled at a time: 2 MiB, a whole block at the default block
// size and a multiple of every smaller one, so that full blocks go across
// in one read and one write.
constexpr uint32_t kChunkSectors = 4096;

// Marks in `present` the sectors of [first, first + count) that one of the
// levels [0, depth) holds. True when there is any.
Status MarkSourceSectors(Chain& chain, uint32_t depth, uint64_t first, uint32_t count,
                         std::vector<uint8_t>* present) {
  std::fill(present->begin(), present->begin() + count, 0);
  std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
  for (uint32_t level = 0; level < depth; ++level) {
    Image& image = chain.level(level);
    for (uint32_t s = 0; s < count;) {
      bool held = false;
      uint32_t run = 0;
      KTVHD_RETURN_IF_ERROR(image.QueryRun(first + s, count - s, &held, &run));
      if (held) std::fill(present->begin() + s, present->begin() + s + run, 1);
      s += run;
    }
  }
  return kOk;
}

}  // namespace

Status MergeIntoAncestor(Chain& chain, uint32_t depth, const ProgressCallback& progress) {
  if (depth == 0 || depth >= chain.level_count()) return ERROR_INVALID_PARAMETER;
  Image& target = chain.level(depth);
  if (!target.writable()) return ERROR_ACCESS_DENIED;

  const uint64_t sectors = chain.virtual_size() / kSectorSize;
  ProgressMeter meter(progress, sectors * kSectorSize);
  KTVHD_RETURN_IF_ERROR(meter.Start());
  std::vector<uint8_t> present(kChunkSectors);
  AlignedBuffer data(size_t{kChunkSectors} * kSectorSize);
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - first));
    KTVHD_RETURN_IF_ERROR(MarkSourceSectors(chain, depth, first, count, &present));
    for (uint32_t s = 0; s < count;) {
      if (!present[s]) {
        ++s;
        continue;
      }
      uint32_t end = s + 1;
      while (end < count && present[end]) ++end;
      uint8_t* run_data = data.data() + size_t{s} * kSectorSize;
      // The child's view of a sector some source level holds is that
      // level's data: the topmost holder wins, as it does for the child.
      KTVHD_RETURN_IF_ERROR(chain.ReadSectorsFromLevel(0, first + s, end - s, run_data));
      {
        std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
        KTVHD_RETURN_IF_ERROR(target.WriteSectors(first + s, end - s, run_data));
      }
      s = end;
    }
    // The last piece's report waits for the flush: done == total means
    // durable.
    if (first + count < sectors) {
      if (Status stop = meter.AdvanceTo((first + count) * kSectorSize)) {
        std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
        KTVHD_RETURN_IF_ERROR(target.Flush());
        return stop;
      }
    }
  }
  {
    std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
    KTVHD_RETURN_IF_ERROR(target.Flush());
  }
  meter.Finish();
  return kOk;
}

}  // namespace vhd
