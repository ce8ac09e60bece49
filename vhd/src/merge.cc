#include "vhd/merge.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "block_table.h"
#include "engine_access.h"
#include "image_blocks.h"
#include "progress_meter.h"

namespace vhd {

namespace {

// Sectors handled at a time: 2 MiB, a whole block at the default block
// size and a multiple of every smaller one, so that full blocks go across
// in one copy.
constexpr uint32_t kChunkSectors = 4096;
constexpr uint32_t kNoLevel = UINT32_MAX;

// Where the child reads a sector that some source level holds: the topmost
// level holding it (the child's view is that level's data), and where the
// sector lies in that level's file. kNoLevel: no source level holds it.
struct SourceSector {
  uint32_t level = kNoLevel;
  uint64_t offset = 0;
};

// Fills sources[0, count) for the sectors from `first` on. The caller
// holds the chain's I/O lock.
Status MapSourceSectors(Chain& chain, uint32_t depth, uint64_t first, uint32_t count,
                        std::vector<SourceSector>* sources) {
  std::fill(sources->begin(), sources->begin() + count, SourceSector{});
  for (uint32_t level = 0; level < depth; ++level) {
    Image& image = chain.level(level);
    for (uint32_t s = 0; s < count;) {
      bool held = false;
      uint32_t run = 0;
      KTVHD_RETURN_IF_ERROR(image.QueryRun(first + s, count - s, &held, &run));
      if (held) {
        // A run never crosses a block, so its sectors follow each other in
        // the file.
        const uint64_t offset = image.PresentSectorOffset(first + s);
        for (uint32_t i = 0; i < run; ++i) {
          SourceSector& source = (*sources)[s + i];
          if (source.level == kNoLevel) source = {level, offset + uint64_t{i} * kSectorSize};
        }
      }
      s += run;
    }
  }
  return kOk;
}

// The blocks the merge will add to the target: those it lacks where some
// source level holds a sector.
Status CountNewTargetBlocks(Chain& chain, uint32_t depth, uint64_t sectors, uint64_t* count) {
  *count = 0;
  Image& target = chain.level(depth);
  if (!target.sparse()) return kOk;
  ImageBlocks blocks(target);
  const uint64_t per_block = blocks.sectors_per_block();
  std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
  for (uint32_t block = 0; block < target.block_count(); ++block) {
    if (blocks.BlockEntry(block) != kUnallocatedBlock) continue;
    const uint64_t first = uint64_t{block} * per_block;
    const uint64_t end = std::min(first + per_block, sectors);
    bool held = false;
    for (uint32_t level = 0; level < depth && !held; ++level) {
      for (uint64_t s = first; s < end && !held;) {
        uint32_t run = 0;
        KTVHD_RETURN_IF_ERROR(chain.level(level).QueryRun(s, end - s, &held, &run));
        s += run;
      }
    }
    if (held) ++*count;
  }
  return kOk;
}

// The target's new blocks announced for as long as the merge runs: a merge
// that stops or fails early leaves no announcement behind to size the
// room of the target's later writes.
class BlocksAnnounced {
 public:
  BlocksAnnounced(Chain& chain, ImageBlocks& target, uint64_t count)
      : chain_(chain), target_(target) {
    std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
    target_.ExpectNewBlocks(count);
  }
  ~BlocksAnnounced() {
    std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain_));
    target_.ExpectNewBlocks(0);
  }
  BlocksAnnounced(const BlocksAnnounced&) = delete;
  BlocksAnnounced& operator=(const BlocksAnnounced&) = delete;

 private:
  Chain& chain_;
  ImageBlocks& target_;
};

}  // namespace

Status MergeIntoAncestor(Chain& chain, uint32_t depth, const ProgressCallback& progress) {
  if (depth == 0 || depth >= chain.level_count()) return kInvalidParameter;
  Image& target = chain.level(depth);
  if (!target.writable()) return kAccessDenied;

  const uint64_t sectors = chain.virtual_size() / kSectorSize;
  ProgressMeter meter(progress, sectors * kSectorSize);
  KTVHD_RETURN_IF_ERROR(meter.Start());
  ImageBlocks target_blocks(target);
  uint64_t new_blocks = 0;
  KTVHD_RETURN_IF_ERROR(CountNewTargetBlocks(chain, depth, sectors, &new_blocks));
  BlocksAnnounced announced(chain, target_blocks, new_blocks);
  std::vector<SourceSector> sources(kChunkSectors);
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - first));
    std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
    KTVHD_RETURN_IF_ERROR(MapSourceSectors(chain, depth, first, count, &sources));
    for (uint32_t s = 0; s < count;) {
      const SourceSector& start = sources[s];
      if (start.level == kNoLevel) {
        ++s;
        continue;
      }
      // One copy per run of sectors that lie one after another in one
      // source file.
      uint32_t end = s + 1;
      while (end < count && sources[end].level == start.level &&
             sources[end].offset == sources[end - 1].offset + kSectorSize) {
        ++end;
      }
      KTVHD_RETURN_IF_ERROR(target_blocks.CopySectorsFrom(
          first + s, end - s, EngineAccess::FileOf(chain.level(start.level)), start.offset));
      s = end;
    }
    lock.unlock();
    // The last piece's report waits for the flush: done == total means
    // durable.
    if (first + count < sectors) {
      if (Status stop = meter.AdvanceTo((first + count) * kSectorSize); stop != kOk) {
        std::unique_lock<std::shared_mutex> flush_lock(EngineAccess::IoMutex(chain));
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
