/*
 * Finds which source level supplies each sector of a merge and copies the result to the target in
 * runs. CopyChunk has MapSources fill map_ for one chunk, then joins neighbouring entries that lie
 * back to back in one file. CountNewTargetBlocks puts the same QueryRun question to the levels
 * beforehand, but needs only one held sector to count a block.
 */
#include "merge_copy.h"

#include <algorithm>

#include "block_table.h"
#include "engine_access.h"

namespace vhd {

Status CountNewTargetBlocks(Chain& chain, const MergeSources& sources, Image& target,
                            uint64_t* count) {
  *count = 0;
  if (!target.sparse()) return kOk;
  ImageBlocks blocks(target);
  const uint64_t sectors = chain.virtual_size() / kSectorSize;
  const uint64_t per_block = blocks.sectors_per_block();
  for (uint32_t block = 0; block < target.block_count(); ++block) {
    if (blocks.BlockEntry(block) != kUnallocatedBlock) continue;
    const uint64_t first = uint64_t{block} * per_block;
    // The last block may reach past the disk's end: with 4096 sectors per block and 10000 in all,
    // block 2 covers 8192 up to 10000.
    const uint64_t end = std::min(first + per_block, sectors);
    bool held = false;
    for (size_t level = sources.first; level < sources.end && !held; ++level) {
      // One held run settles the block, so held also ends both loops and no lower level is asked.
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

// Where level `first` reads each sector some source level holds: the
// topmost level holding it, and where the sector lies in that level's file.
Status MergeCopier::MapSources(uint64_t first_sector, uint32_t count) {
  // map_ is reused for each chunk; an entry left from the one before would look already claimed
  // below.
  std::fill(map_.begin(), map_.begin() + count, SourceSector{});
  for (size_t level = sources_.first; level < sources_.end; ++level) {
    Image& image = chain_.level(level);
    for (uint32_t s = 0; s < count;) {
      bool held = false;
      uint32_t run = 0;
      KTVHD_RETURN_IF_ERROR(image.QueryRun(first_sector + s, count - s, &held, &run));
      if (held) {
        // A run never crosses a block, so its sectors follow each other in
        // the file.
        const uint64_t offset = image.PresentSectorOffset(first_sector + s);
        for (uint32_t i = 0; i < run; ++i) {
          SourceSector& source = map_[s + i];
          // Levels are walked from the top down, so the first to claim a sector wins and lower
          // ones must not overwrite it.
          if (source.level == UINT32_MAX) {
            source = {static_cast<uint32_t>(level), offset + uint64_t{i} * kSectorSize};
          }
        }
      }
      s += run;
    }
  }
  return kOk;
}

Status MergeCopier::CopyChunk(uint64_t first_sector, uint32_t count) {
  KTVHD_RETURN_IF_ERROR(MapSources(first_sector, count));
  for (uint32_t s = 0; s < count;) {
    const SourceSector& start = map_[s];
    // Sectors no source holds are passed over, and the target keeps its own data there.
    if (start.level == UINT32_MAX) {
      ++s;
      continue;
    }
    uint32_t end = s + 1;
    // Offsets 4096, 4608 and 8192 in one level give a copy of two sectors, then a copy of one.
    while (end < count && map_[end].level == start.level &&
           map_[end].offset == map_[end - 1].offset + kSectorSize) {
      ++end;
    }
    KTVHD_RETURN_IF_ERROR(target_.CopySectorsFrom(
        first_sector + s, end - s, EngineAccess::FileOf(chain_.level(start.level)), start.offset));
    s = end;
  }
  return kOk;
}

}  // namespace vhd
