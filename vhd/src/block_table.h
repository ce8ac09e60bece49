// The block allocation table (BAT): one big-endian u32 per block giving the
// absolute sector of the block's bitmap (the data follows the bitmap), or
// all ones for a block that is not allocated. On disk the table is padded
// to whole sectors with all-ones entries.
#pragma once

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

}  // namespace vhd
