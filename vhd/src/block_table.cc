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

void EncodeBlockEntries(const std::vector<uint32_t>& entries, uint32_t first, uint32_t count,
                        uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) StoreBE32(out + 4 * uint64_t{i}, entries[first + i]);
}

// Each block is checked against the file's end and the few metadata extents
// first, so that a table of zeros fails at its first entry; then the
// blocks, all of one length, among themselves: sorted sectors, four bytes
// each, neighbours at least a block apart.
namespace {

// The metadata extents that take room, sorted; false when two overlap.
bool SortedMetadata(const std::vector<Extent>& metadata, std::vector<Extent>* fixed) {
  for (const Extent& e : metadata) {
    if (e.length != 0) fixed->push_back(e);
  }
  std::sort(fixed->begin(), fixed->end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < fixed->size(); ++i) {
    if ((*fixed)[i].offset < (*fixed)[i - 1].end()) return false;
  }
  return true;
}

// An allocated entry's block lies before data_limit and over no metadata.
bool BlockFits(uint32_t entry, uint64_t block_bytes, uint64_t data_limit,
               const std::vector<Extent>& fixed) {
  const Extent block{uint64_t{entry} * kSectorSize, block_bytes};
  if (block.end() > data_limit) return false;
  for (const Extent& e : fixed) {
    if (Overlaps(block, e)) return false;
  }
  return true;
}

// No two blocks overlap (sorts sectors).
bool BlocksApart(std::vector<uint32_t>* sectors, uint64_t block_bytes) {
  std::sort(sectors->begin(), sectors->end());
  for (size_t i = 1; i < sectors->size(); ++i) {
    if (uint64_t{(*sectors)[i] - (*sectors)[i - 1]} * kSectorSize < block_bytes) return false;
  }
  return true;
}

}  // namespace

Status ValidateBlockTable(const std::vector<uint32_t>& entries, uint64_t block_bytes,
                          uint64_t data_limit, const std::vector<Extent>& metadata) {
  std::vector<Extent> fixed;
  if (!SortedMetadata(metadata, &fixed)) return kBlockAllocationTableCorrupt;
  std::vector<uint32_t> sectors;
  for (uint32_t entry : entries) {
    if (entry == kUnallocatedBlock) continue;
    if (!BlockFits(entry, block_bytes, data_limit, fixed)) return kBlockAllocationTableCorrupt;
    sectors.push_back(entry);
  }
  return BlocksApart(&sectors, block_bytes) ? kOk : kBlockAllocationTableCorrupt;
}

Status LoadBlockTableInPlace(std::vector<uint32_t>* entries, uint64_t block_bytes,
                             uint64_t data_limit, const std::vector<Extent>& metadata,
                             uint32_t* allocated) {
  std::vector<Extent> fixed;
  if (!SortedMetadata(metadata, &fixed)) return kBlockAllocationTableCorrupt;
  // An unallocated entry is all ones in either byte order, so only the
  // allocated ones need turning; runs of unallocated entries (all of an
  // empty disk's table) are passed over a group at a time, a test the
  // compiler makes in vector registers.
  constexpr size_t kGroup = 16;
  uint32_t* const e = entries->data();
  const size_t count = entries->size();
  std::vector<uint32_t> sectors;
  size_t i = 0;
  while (i < count) {
    if (count - i >= kGroup) {
      uint32_t all = kUnallocatedBlock;
      for (size_t j = 0; j < kGroup; ++j) all &= e[i + j];
      if (all == kUnallocatedBlock) {
        i += kGroup;
        continue;
      }
    }
    const size_t end = std::min(count, i + kGroup);
    for (; i < end; ++i) {
      if (e[i] == kUnallocatedBlock) continue;
      uint8_t bytes[4];
      std::memcpy(bytes, &e[i], 4);
      e[i] = LoadBE32(bytes);
      if (!BlockFits(e[i], block_bytes, data_limit, fixed)) return kBlockAllocationTableCorrupt;
      sectors.push_back(e[i]);
    }
  }
  *allocated = static_cast<uint32_t>(sectors.size());
  return BlocksApart(&sectors, block_bytes) ? kOk : kBlockAllocationTableCorrupt;
}

}  // namespace vhd
