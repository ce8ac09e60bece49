#include "block_table.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "vhd/footer.h"

namespace vhd {

uint64_t BlockTableBytes(uint32_t entries) { return RoundUpToSector(uint64_t{entries} * 4); }

void DecodeBlockTable(const uint8_t* bytes, uint32_t count, std::vector<uint32_t>* entries) {
  entries->resize(count);
  for (uint32_t i = 0; i < count; ++i) (*entries)[i] = LoadBE32(bytes + 4 * uint64_t{i});
}

void DecodeBlockTableInPlace(std::vector<uint32_t>* entries) {
  for (uint32_t& e : *entries) {
    uint8_t bytes[4];
    std::memcpy(bytes, &e, 4);
    e = LoadBE32(bytes);
  }
}

void EncodeBlockEntries(const std::vector<uint32_t>& entries, uint32_t first, uint32_t count,
                        uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) StoreBE32(out + 4 * uint64_t{i}, entries[first + i]);
}

Status ValidateBlockTable(const std::vector<uint32_t>& entries, uint64_t block_bytes,
                          uint64_t data_limit, const std::vector<Extent>& metadata) {
  // Each block against the file's end and the few metadata extents first,
  // so that a table of zeros fails at its first entry; then the blocks,
  // all of one length, among themselves: sorted sectors, four bytes each,
  // neighbours at least a block apart.
  std::vector<Extent> fixed;
  for (const Extent& e : metadata) {
    if (e.length != 0) fixed.push_back(e);
  }
  std::sort(fixed.begin(), fixed.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < fixed.size(); ++i) {
    if (fixed[i].offset < fixed[i - 1].end()) return kBlockAllocationTableCorrupt;
  }
  std::vector<uint32_t> sectors;
  for (uint32_t entry : entries) {
    if (entry == kUnallocatedBlock) continue;
    const Extent block{uint64_t{entry} * kSectorSize, block_bytes};
    if (block.end() > data_limit) return kBlockAllocationTableCorrupt;
    for (const Extent& e : fixed) {
      if (Overlaps(block, e)) return kBlockAllocationTableCorrupt;
    }
    sectors.push_back(entry);
  }
  std::sort(sectors.begin(), sectors.end());
  for (size_t i = 1; i < sectors.size(); ++i) {
    if (uint64_t{sectors[i] - sectors[i - 1]} * kSectorSize < block_bytes) {
      return kBlockAllocationTableCorrupt;
    }
  }
  return kOk;
}

}  // namespace vhd
