// The block allocation table (BAT): one big-endian u32 per block giving the
// absolute sector of the block's bitmap (the data follows the bitmap), or
// all ones for a block that is not allocated. On disk the table is padded
// to whole sectors with all-ones entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vhd/extent.h"
#include "vhd/status.h"

namespace vhd {

constexpr uint32_t kUnallocatedBlock = 0xFFFFFFFFu;

// On-disk bytes of a table of `entries` entries, padding included.
uint64_t BlockTableBytes(uint32_t entries);

// Decodes `count` entries from bytes (which hold at least 4*count).
void DecodeBlockTable(const uint8_t* bytes, uint32_t count, std::vector<uint32_t>* entries);

// Encodes entries [first, first+count) into out (4*count bytes).
void EncodeBlockEntries(const std::vector<uint32_t>& entries, uint32_t first, uint32_t count,
                        uint8_t* out);

// Checks that each allocated entry names a block (block_bytes: bitmap plus
// data) that lies in [0, data_limit) and overlaps neither a metadata extent
// nor another block: kBlockAllocationTableCorrupt otherwise.
Status ValidateBlockTable(const std::vector<uint32_t>& entries, uint64_t block_bytes,
                          uint64_t data_limit, const std::vector<Extent>& metadata);

// Opening's one pass over a table read straight into the entries' own
// storage (in the file's byte order): each entry put into the machine's
// byte order in place and checked as ValidateBlockTable checks, and the
// allocated ones counted into *allocated.
Status LoadBlockTableInPlace(std::vector<uint32_t>* entries, uint64_t block_bytes,
                             uint64_t data_limit, const std::vector<Extent>& metadata,
                             uint32_t* allocated);

// The table is read this many entries at a time: a table of any size
// costs at most this piece of memory while it is walked.
constexpr uint32_t kTableEntriesPerRead = 64u << 10;

// Reads the first `count` entries of the table at table_offset a piece at
// a time through read(offset, data, size) -> Status, and calls
// each(block, entry) for every allocated one, in block order.
template <typename Read, typename Each>
Status ForEachAllocatedEntry(Read&& read, uint64_t table_offset, uint32_t count, Each&& each) {
  std::vector<uint8_t> piece(size_t{kTableEntriesPerRead} * 4);
  std::vector<uint32_t> entries;
  for (uint32_t first = 0; first < count;) {
    const uint32_t n = std::min(kTableEntriesPerRead, count - first);
    KTVHD_RETURN_IF_ERROR(read(table_offset + uint64_t{first} * 4, piece.data(), size_t{n} * 4));
    DecodeBlockTable(piece.data(), n, &entries);
    for (uint32_t i = 0; i < n; ++i) {
      if (entries[i] != kUnallocatedBlock) each(first + i, entries[i]);
    }
    first += n;
  }
  return kOk;
}

}  // namespace vhd
