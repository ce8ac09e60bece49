#include "vhd_test/damage_cases.h"

#include <cstring>

#include "byte_order.h"
#include "checksum.h"

namespace vhd_test {

using namespace vhd;

size_t Tail(const Bytes& b) { return b.size() - 512; }

void FixFooters(Bytes& b) {
  for (size_t at : {size_t{0}, Tail(b)}) {
    if (std::memcmp(b.data() + at, "conectix", 8) != 0) continue;
    StoreBE32(b.data() + at + 64, VhdChecksum(b.data() + at, 512, 64));
  }
}
void FixHeader(Bytes& b) { StoreBE32(b.data() + 512 + 36, VhdChecksum(b.data() + 512, 1024, 36)); }
void SetFooter32(Bytes& b, size_t field, uint32_t v) {
  StoreBE32(b.data() + field, v);
  StoreBE32(b.data() + Tail(b) + field, v);
  FixFooters(b);
}
void SetFooter64(Bytes& b, size_t field, uint64_t v) {
  StoreBE64(b.data() + field, v);
  StoreBE64(b.data() + Tail(b) + field, v);
  FixFooters(b);
}
void SetHeader32(Bytes& b, size_t field, uint32_t v) {
  StoreBE32(b.data() + 512 + field, v);
  FixHeader(b);
}
void SetHeader64(Bytes& b, size_t field, uint64_t v) {
  StoreBE64(b.data() + 512 + field, v);
  FixHeader(b);
}
void SetEntry(Bytes& b, uint32_t block, uint32_t sector) {
  StoreBE32(b.data() + 1536 + 4 * block, sector);
}

std::vector<Damage> DynamicDiskDamage() {
  return {
      {"empty file", [](Bytes& b) { b.clear(); }, vhd::kDriveFooterMissing, {"file-too-short"}},
      {"shorter than a footer",
       [](Bytes& b) { b.resize(300); },
       vhd::kDriveFooterMissing,
       {"file-too-short"}},
      {"no cookie in either footer",
       [](Bytes& b) { b[0] = b[Tail(b)] = 'x'; },
       vhd::kDriveFooterMissing,
       {"footer-damaged"}},
      {"bad checksum in both footers",
       [](Bytes& b) {
         b[40] ^= 1;
         b[Tail(b) + 40] ^= 1;
       },
       vhd::kDriveFooterChecksumMismatch,
       {"footer-damaged"},
       true},
      {"only the tail footer destroyed",
       [](Bytes& b) { std::memset(b.data() + Tail(b), 0, 512); },
       kOk,
       {"footer-damaged"},
       true},
      {"only the copy at offset 0 destroyed",
       [](Bytes& b) { std::memset(b.data(), 0, 512); },
       kOk,
       {"footer-copy-damaged"},
       true},
      {"the copy at offset 0 differs",
       [](Bytes& b) {
         b[30] ^= 1;
         FixFooters(b);
       },
       kOk,
       {"footer-copy-differs"},
       true},
      {"cut inside the last block",
       [](Bytes& b) { b.resize(b.size() - (1u << 20)); },
       vhd::kBlockAllocationTableCorrupt,
       {"footer-damaged", "entry-past-end"},
       true},
      {"format version 2.0",
       [](Bytes& b) { SetFooter32(b, 12, 0x00020000); },
       vhd::kFormatUnsupportedVersion,
       {"footer-damaged"}},
      {"disk type 9",
       [](Bytes& b) { SetFooter32(b, 60, 9); },
       vhd::kFormatUnknown,
       {"footer-damaged"}},
      {"header offset 0",
       [](Bytes& b) { SetFooter64(b, 16, 0); },
       vhd::kDriveFooterCorrupt,
       {"footer-damaged"}},
      {"header past the end",
       [](Bytes& b) { SetFooter64(b, 16, 1ull << 40); },
       vhd::kSparseHeaderCorrupt,
       {"header-outside-file"}},
      {"header offset wrapping past 2^64",
       [](Bytes& b) { SetFooter64(b, 16, ~uint64_t{511}); },
       vhd::kSparseHeaderCorrupt,
       {"header-outside-file"}},
      {"size not whole sectors",
       [](Bytes& b) { SetFooter64(b, 48, (8ull << 20) + 1); },
       vhd::kInvalidSize,
       {"footer-damaged"}},
      {"size larger than the table covers",
       [](Bytes& b) { SetFooter64(b, 48, 9ull << 20); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-too-small"}},
      {"header cookie",
       [](Bytes& b) {
         b[512] = 'X';
         FixHeader(b);
       },
       vhd::kSparseHeaderCorrupt,
       {"header-damaged"}},
      {"header checksum",
       [](Bytes& b) { b[512 + 900] ^= 1; },
       vhd::kSparseHeaderChecksumMismatch,
       {"header-damaged"},
       true},
      {"header version 2.0",
       [](Bytes& b) { SetHeader32(b, 24, 0x00020000); },
       vhd::kSparseHeaderUnsupportedVersion,
       {"header-damaged"}},
      {"header data offset",
       [](Bytes& b) { SetHeader64(b, 8, 0); },
       vhd::kSparseHeaderCorrupt,
       {"header-damaged"}},
      {"block size 3 MiB",
       [](Bytes& b) { SetHeader32(b, 32, 3u << 20); },
       vhd::kInvalidBlockSize,
       {"header-damaged"}},
      {"block size 0",
       [](Bytes& b) { SetHeader32(b, 32, 0); },
       vhd::kInvalidBlockSize,
       {"header-damaged"}},
      {"block size 8 MiB (block 0 runs past the end)",
       [](Bytes& b) { SetHeader32(b, 32, 8u << 20); },
       vhd::kBlockAllocationTableCorrupt,
       {"entry-past-end"}},
      {"table too small for the disk",
       [](Bytes& b) { SetHeader32(b, 28, 3); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-too-small"}},
      {"table of 2^32-1 entries",
       [](Bytes& b) { SetHeader32(b, 28, 0xFFFFFFFF); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-outside-file"}},
      {"table past the end",
       [](Bytes& b) { SetHeader64(b, 16, 1ull << 40); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-outside-file"}},
      {"table offset wrapping past 2^64",
       [](Bytes& b) { SetHeader64(b, 16, ~uint64_t{511}); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-outside-file"}},
      {"table offset unaligned",
       [](Bytes& b) { SetHeader64(b, 16, 1537); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-outside-file"}},
      {"table over the header",
       [](Bytes& b) { SetHeader64(b, 16, 1024); },
       vhd::kBlockAllocationTableCorrupt,
       {"table-over-header"}},
      {"entry past the end",
       [](Bytes& b) { SetEntry(b, 1, 0x00FFFFFF); },
       vhd::kBlockAllocationTableCorrupt,
       {"entry-past-end"}},
      {"entry overlapping another block",
       [](Bytes& b) { SetEntry(b, 1, 4 + 100); },
       vhd::kBlockAllocationTableCorrupt,
       {"entry-overlaps-block"}},
      {"entry over the table",
       [](Bytes& b) { SetEntry(b, 1, 3); },
       vhd::kBlockAllocationTableCorrupt,
       {"entry-over-metadata"}},
      {"entry over the tail footer",
       [](Bytes& b) { SetEntry(b, 1, uint32_t(Tail(b) / 512) - 100); },
       vhd::kBlockAllocationTableCorrupt,
       {"entry-past-end"}},
  };
}

std::vector<Damage> DifferencingDiskDamage() {
  // The child's first locator entry is at header offset 576.
  return {
      {"locator data past the end",
       [](Bytes& b) { SetHeader64(b, 576 + 16, 1ull << 40); },
       vhd::kSparseHeaderCorrupt,
       {"locator-outside-file"}},
      {"locator offset wrapping past 2^64",
       [](Bytes& b) { SetHeader64(b, 576 + 16, ~uint64_t{511}); },
       vhd::kSparseHeaderCorrupt,
       {"locator-outside-file"}},
      {"locator data space 700",
       [](Bytes& b) { SetHeader32(b, 576 + 4, 700); },
       vhd::kSparseHeaderCorrupt,
       {"locator-space"}},
      {"locator longer than its space",
       [](Bytes& b) { SetHeader32(b, 576 + 8, 5000); },
       vhd::kSparseHeaderCorrupt,
       {"locator-space"}},
      {"locator over the table",
       [](Bytes& b) { SetHeader64(b, 576 + 16, 1536); },
       vhd::kSparseHeaderCorrupt,
       {"locator-over-metadata"}},
      {"locator over the header",
       [](Bytes& b) { SetHeader64(b, 576 + 16, 1024); },
       vhd::kSparseHeaderCorrupt,
       {"locator-over-metadata"}},
      {"block over a locator",
       [](Bytes& b) { SetEntry(b, 1, uint32_t(LoadBE64(b.data() + 512 + 576 + 16) / 512)); },
       vhd::kBlockAllocationTableCorrupt,
       {"entry-over-metadata"}},
  };
}

}  // namespace vhd_test
