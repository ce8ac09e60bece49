// The copying both merges share (merge.cc inside a chain's own levels,
// online_merge.cc into a writer of a level the chain reads): what the
// source levels [first, end) of a chain hold goes to a target image, with
// the data level `first` reads there, so that the topmost source wins.
#pragma once

#include <cstdint>
#include <vector>

#include "image_blocks.h"
#include "vhd/chain.h"
#include "vhd/image.h"
#include "vhd/status.h"

namespace vhd {

// Sectors handled at a time: 2 MiB, a whole block at the default block
// size and a multiple of every smaller one, so that full blocks go across
// in one copy.
constexpr uint32_t kMergeChunkSectors = 4096;

struct MergeSources {
  size_t first = 0;  // the level whose view is copied
  size_t end = 0;    // the levels below first, up to end (excluded), also count
};

// The blocks the copy will add to target: those it lacks where some source
// level holds a sector. The caller holds the chain's I/O lock (shared is
// enough).
Status CountNewTargetBlocks(Chain& chain, const MergeSources& sources, Image& target,
                            uint64_t* count);

// Copies what the sources hold in [first_sector, first_sector + count)
// (count at most kMergeChunkSectors) into target, one copy per run of
// sectors that lie one after another in one source file. The caller holds
// the chain's I/O lock (shared is enough while target is not a level the
// chain itself reads the copied sectors from).
class MergeCopier {
 public:
  MergeCopier(Chain& chain, const MergeSources& sources, Image& target)
      : chain_(chain), sources_(sources), target_(target), map_(kMergeChunkSectors) {}
  Status CopyChunk(uint64_t first_sector, uint32_t count);

 private:
  struct SourceSector {
    uint32_t level = UINT32_MAX;  // UINT32_MAX: no source level holds it
    uint64_t offset = 0;
  };
  Status MapSources(uint64_t first_sector, uint32_t count);

  Chain& chain_;
  MergeSources sources_;
  ImageBlocks target_;
  std::vector<SourceSector> map_;
};

}  // namespace vhd
