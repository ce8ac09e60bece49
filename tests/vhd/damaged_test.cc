// Damaged images: each kind of damage gives its own code, never a crash.
// Checksums are fixed up after a field is changed, so that the check the
// field feeds is the one that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support/engine_helpers.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/scratch_dir.h"
#include "byte_order.h"
#include "checksum.h"
#include "vhd/posix_env.h"

namespace ktvhd_test {
namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

size_t Tail(const Bytes& b) { return b.size() - 512; }

void FixFooters(Bytes& b) {
  for (size_t at : {size_t{0}, Tail(b)}) {
    if (std::memcmp(b.data() + at, "conectix", 8) != 0) continue;
    StoreBE32(b.data() + at + 64, VhdChecksum(b.data() + at, 512, 64));
  }
}
void FixHeader(Bytes& b) { StoreBE32(b.data() + 512 + 36, VhdChecksum(b.data() + 512, 1024, 36)); }
// A footer field changed in both copies.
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

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  Status expected;
};

class DamagedImages : public ::testing::Test {
 protected:
  // An 8 MiB dynamic disk with blocks 0 and 2 allocated (in that order:
  // block 0 at sector 4, block 2 at sector 4101).
  Bytes GoodDynamic() {
    std::string path = dir_ / "good-dynamic.vhd";
    if (!FileExists(path)) {
      MakeDisk(path, 8ull << 20);
      WriteThrough(path, 0, Pattern(4096, 1));
      WriteThrough(path, 4u << 20, Pattern(4096, 2));
    }
    return ReadAll(path);
  }
  // A child of the above with one block; its locators follow the table.
  Bytes GoodChild() {
    std::string path = dir_ / "good-child.vhd";
    if (!FileExists(path)) {
      GoodDynamic();
      MakeChild(path, dir_ / "good-dynamic.vhd");
      WriteThrough(path, 512, Pattern(512, 3));
    }
    return ReadAll(path);
  }
  Status OpenBytes(const Bytes& bytes, bool writable = false) {
    std::string path = dir_ / "damaged.vhd";
    WriteAll(path, bytes);
    std::unique_ptr<Image> image;
    Status s = Image::Open(DefaultEnv(), path,
                           writable ? FileAccess::kReadWrite : FileAccess::kReadOnly,
                           LockMode::kShared, &image);
    if (s == kOk) {
      // Whatever opens must also read without trouble.
      ChainOpenOptions o;
      o.open_parents = false;
      std::unique_ptr<Chain> chain;
      image.reset();
      EXPECT_EQ(Chain::Open(DefaultEnv(), path, o, &chain), kOk);
      std::vector<uint8_t> all(chain->virtual_size());
      EXPECT_EQ(chain->Read(0, all.data(), all.size()), kOk);
    }
    return s;
  }
  ScratchDir dir_;
};

TEST_F(DamagedImages, DynamicDiskTable) {
  const Damage cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }, ERROR_VHD_DRIVE_FOOTER_MISSING},
      {"shorter than a footer", [](Bytes& b) { b.resize(300); }, ERROR_VHD_DRIVE_FOOTER_MISSING},
      {"no cookie in either footer",
       [](Bytes& b) { b[0] = b[Tail(b)] = 'x'; }, ERROR_VHD_DRIVE_FOOTER_MISSING},
      {"bad checksum in both footers",
       [](Bytes& b) { b[40] ^= 1; b[Tail(b) + 40] ^= 1; }, ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH},
      {"only the tail footer destroyed",
       [](Bytes& b) { std::memset(b.data() + Tail(b), 0, 512); }, kOk},
      {"only the copy at offset 0 destroyed", [](Bytes& b) { std::memset(b.data(), 0, 512); }, kOk},
      {"cut inside the last block", [](Bytes& b) { b.resize(b.size() - (1u << 20)); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"format version 2.0", [](Bytes& b) { SetFooter32(b, 12, 0x00020000); },
       ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
      {"disk type 9", [](Bytes& b) { SetFooter32(b, 60, 9); }, ERROR_VHD_FORMAT_UNKNOWN},
      {"header offset 0", [](Bytes& b) { SetFooter64(b, 16, 0); }, ERROR_VHD_DRIVE_FOOTER_CORRUPT},
      {"header past the end", [](Bytes& b) { SetFooter64(b, 16, 1ull << 40); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"header offset wrapping past 2^64", [](Bytes& b) { SetFooter64(b, 16, ~uint64_t{511}); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"size not whole sectors", [](Bytes& b) { SetFooter64(b, 48, (8ull << 20) + 1); },
       ERROR_VHD_INVALID_SIZE},
      {"size larger than the table covers", [](Bytes& b) { SetFooter64(b, 48, 9ull << 20); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"header cookie", [](Bytes& b) { b[512] = 'X'; FixHeader(b); }, ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"header checksum", [](Bytes& b) { b[512 + 900] ^= 1; },
       ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
      {"header version 2.0", [](Bytes& b) { SetHeader32(b, 24, 0x00020000); },
       ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
      {"header data offset", [](Bytes& b) { SetHeader64(b, 8, 0); }, ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"block size 3 MiB", [](Bytes& b) { SetHeader32(b, 32, 3u << 20); },
       ERROR_VHD_INVALID_BLOCK_SIZE},
      {"block size 0", [](Bytes& b) { SetHeader32(b, 32, 0); }, ERROR_VHD_INVALID_BLOCK_SIZE},
      {"block size 8 MiB (block 0 runs past the end)", [](Bytes& b) { SetHeader32(b, 32, 8u << 20); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"table too small for the disk", [](Bytes& b) { SetHeader32(b, 28, 3); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"table of 2^32-1 entries", [](Bytes& b) { SetHeader32(b, 28, 0xFFFFFFFF); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"table past the end", [](Bytes& b) { SetHeader64(b, 16, 1ull << 40); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"table offset wrapping past 2^64", [](Bytes& b) { SetHeader64(b, 16, ~uint64_t{511}); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"table offset unaligned", [](Bytes& b) { SetHeader64(b, 16, 1537); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"table over the header", [](Bytes& b) { SetHeader64(b, 16, 1024); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"entry past the end", [](Bytes& b) { SetEntry(b, 1, 0x00FFFFFF); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"entry overlapping another block", [](Bytes& b) { SetEntry(b, 1, 4 + 100); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"entry over the table", [](Bytes& b) { SetEntry(b, 1, 3); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
      {"entry over the tail footer", [](Bytes& b) { SetEntry(b, 1, uint32_t(Tail(b) / 512) - 100); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
  };
  for (const Damage& d : cases) {
    Bytes bytes = GoodDynamic();
    d.apply(bytes);
    EXPECT_EQ(OpenBytes(bytes), d.expected) << d.what;
  }
}

TEST_F(DamagedImages, DifferencingDiskTable) {
  // The child's first locator entry is at header offset 576.
  const Damage cases[] = {
      {"locator data past the end", [](Bytes& b) { SetHeader64(b, 576 + 16, 1ull << 40); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"locator offset wrapping past 2^64", [](Bytes& b) { SetHeader64(b, 576 + 16, ~uint64_t{511}); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"locator data space 700", [](Bytes& b) { SetHeader32(b, 576 + 4, 700); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"locator longer than its space", [](Bytes& b) { SetHeader32(b, 576 + 8, 5000); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"locator over the table", [](Bytes& b) { SetHeader64(b, 576 + 16, 1536); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"locator over the header", [](Bytes& b) { SetHeader64(b, 576 + 16, 1024); },
       ERROR_VHD_SPARSE_HEADER_CORRUPT},
      {"block over a locator",
       [](Bytes& b) { SetEntry(b, 1, uint32_t(LoadBE64(b.data() + 512 + 576 + 16) / 512)); },
       ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
  };
  for (const Damage& d : cases) {
    Bytes bytes = GoodChild();
    d.apply(bytes);
    EXPECT_EQ(OpenBytes(bytes), d.expected) << d.what;
  }
}

TEST_F(DamagedImages, FixedDiskWhoseSizeDisagreesWithItsFile) {
  std::string path = dir_ / "fixed.vhd";
  MakeDisk(path, 4ull << 20, DiskType::kFixed);
  Bytes bytes = ReadAll(path);
  StoreBE64(bytes.data() + Tail(bytes) + 48, 5ull << 20);
  StoreBE32(bytes.data() + Tail(bytes) + 64, VhdChecksum(bytes.data() + Tail(bytes), 512, 64));
  EXPECT_EQ(OpenBytes(bytes), ERROR_VHD_INVALID_FILE_SIZE);
  Bytes longer = ReadAll(path);
  longer.resize(longer.size() + 512);  // the footer is no longer last
  EXPECT_EQ(OpenBytes(longer), ERROR_VHD_DRIVE_FOOTER_MISSING);
}

TEST_F(DamagedImages, OpeningForWritingRepairsTheDamagedFooterCopy) {
  for (bool tail : {true, false}) {
    Bytes bytes = GoodDynamic();
    Bytes good = bytes;
    std::memset(bytes.data() + (tail ? Tail(bytes) : 0), 0, 512);
    ASSERT_EQ(OpenBytes(bytes, true), kOk);
    Bytes repaired = ReadAll(dir_ / "damaged.vhd");
    EXPECT_TRUE(repaired == good) << (tail ? "tail" : "copy");
  }
}

}  // namespace
}  // namespace ktvhd_test
