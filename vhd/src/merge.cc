/*
 * Copies what levels 0 to depth - 1 of a chain hold into the level at depth, leaving the chain's
 * list of levels as it is. The blocks the target will gain are counted and announced first; then
 * the copy goes chunk by chunk, each under its own exclusive hold of the I/O lock, so other users
 * of the chain can get in between. The target is flushed before the final progress report, and
 * also when a report stops the merge.
 */
#include "vhd/merge.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "engine_access.h"
#include "image_blocks.h"
#include "merge_copy.h"
#include "progress_meter.h"

namespace vhd {

namespace {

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
  // In a chain of three levels, depths 1 and 2 pass; depth 0 would leave no level to copy from.
  if (depth == 0 || depth >= chain.level_count()) return kInvalidParameter;
  Image& target = chain.level(depth);
  if (!target.writable()) return kAccessDenied;

  const uint64_t sectors = chain.virtual_size() / kSectorSize;
  ProgressMeter meter(progress, sectors * kSectorSize);
  KTVHD_RETURN_IF_ERROR(meter.Start());
  ImageBlocks target_blocks(target);
  const MergeSources sources{0, depth};
  uint64_t new_blocks = 0;
  {
    std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
    KTVHD_RETURN_IF_ERROR(CountNewTargetBlocks(chain, sources, target, &new_blocks));
  }
  // Built only after the counting lock is gone: the constructor takes the same non-recursive mutex
  // exclusively and would deadlock under it.
  BlocksAnnounced announced(chain, target_blocks, new_blocks);
  MergeCopier copier(chain, sources, target);
  for (uint64_t first = 0; first < sectors; first += kMergeChunkSectors) {
    // The last chunk may be short: 10000 sectors go as 4096, 4096 and 1808.
    uint32_t count =
        static_cast<uint32_t>(std::min<uint64_t>(kMergeChunkSectors, sectors - first));
    std::unique_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
    KTVHD_RETURN_IF_ERROR(copier.CopyChunk(first, count));
    lock.unlock();
    // The last piece's report waits for the flush: done == total means
    // durable.
    if (first + count < sectors) {
      if (Status stop = meter.AdvanceTo((first + count) * kSectorSize); stop != kOk) {
        // A stop keeps the chunks copied so far and makes them durable; a failed flush is returned
        // in place of the stop status.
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
