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
  std::vector<Extent> used;
  used.reserve(metadata.size());
  for (const Extent& e : metadata) {
    if (e.length != 0) used.push_back(e);
  }
  size_t metadata_count = used.size();
  for (uint32_t entry : entries) {
    if (entry == kUnallocatedBlock) continue;
    Extent block{uint64_t{entry} * kSectorSize, block_bytes};
    if (block.end() > data_limit) return kBlockAllocationTableCorrupt;
    used.push_back(block);
  }
  if (used.size() == metadata_count && metadata_count <= 1) return kOk;
  std::sort(used.begin(), used.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < used.size(); ++i) {
    if (used[i].offset < used[i - 1].end()) return kBlockAllocationTableCorrupt;
  }
  return kOk;
}

}  // namespace vhd
