// Creating images and reading and writing one level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "byte_order.h"
#include "footer_codec.h"
#include "vhd_test/fault_injection.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

TEST(Create, DynamicDiskLayoutOnDisk) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 100ull << 20);
  std::vector<uint8_t> file = ReadAll(path);
  // copy(512) + header(1024) + table of 50 entries padded to 512 + footer
  ASSERT_EQ(file.size(), 512u + 1024 + 512 + 512);
  const uint8_t* tail = file.data() + file.size() - 512;
  EXPECT_EQ(std::memcmp(file.data(), tail, 512), 0) << "copy at 0 equals the footer";
  EXPECT_EQ(std::memcmp(tail, "conectix", 8), 0);
  EXPECT_EQ(LoadBE64(tail + 16), 512u);             // header offset
  EXPECT_EQ(std::memcmp(tail + 28, "win ", 4), 0);  // creator
  EXPECT_EQ(LoadBE64(tail + 48), 100ull << 20);     // current size
  EXPECT_EQ(LoadBE32(tail + 60), 3u);               // dynamic
  EXPECT_EQ(tail[68 + 6] >> 4, 4) << "version-4 identifier";
  const uint8_t* header = file.data() + 512;
  EXPECT_EQ(std::memcmp(header, "cxsparse", 8), 0);
  EXPECT_EQ(LoadBE64(header + 16), 1536u);     // table offset
  EXPECT_EQ(LoadBE32(header + 28), 50u);       // max table entries
  EXPECT_EQ(LoadBE32(header + 32), 2u << 20);  // block size
  for (size_t i = 1536; i < 2048; ++i) ASSERT_EQ(file[i], 0xFF) << i;
}

TEST(Create, RefusesAnExistingFileAndLeavesItUntouched) {
  ScratchDir dir;
  std::string path = dir / "taken.vhd";
  WriteAll(path, {1, 2, 3});
  ChainCreateOptions o;
  o.virtual_size = 8ull << 20;
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), path, o, &chain), vhd::kFileExists);
  EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(FolderEntries(dir.path()).size(), 1u);
}

TEST(Create, RefusesBadOptionsAndLeavesNoFile) {
  ScratchDir dir;
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t block_size;
    const char* parent;
    Status expected;
  } cases[] = {
      {"below 3 MiB", (3ull << 20) - 512, 0, nullptr, vhd::kInvalidParameter},
      {"unaligned", (8ull << 20) + 100, 0, nullptr, vhd::kInvalidParameter},
      {"zero", 0, 0, nullptr, vhd::kInvalidParameter},
      {"above 2040 GiB", (2040ull << 30) + 512, 0, nullptr, vhd::kInvalidSize},
      {"block size not a power of two", 8ull << 20, 3u << 19, nullptr, vhd::kInvalidParameter},
      {"missing parent", 0, 0, "nothere.vhd", vhd::kFileNotFound},
      {"parent in a missing folder", 0, 0, "no/such/parent.vhd", vhd::kPathNotFound},
  };
  for (const Case& c : cases) {
    ChainCreateOptions o;
    o.virtual_size = c.size;
    o.block_size = c.block_size;
    if (c.parent) o.parent_path = dir / c.parent;
    std::unique_ptr<Chain> chain;
    EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), dir / "new.vhd", o, &chain), c.expected)
        << c.what;
    EXPECT_TRUE(FolderEntries(dir.path()).empty()) << c.what;
  }
}

TEST(Create, AFailedWriteLeavesNoFileBehind) {
  ScratchDir dir;
  for (int err : {ENOSPC, EIO}) {
    for (uint64_t n = 1;; ++n) {
      FaultInjectingEnv fs(vhd_env::DefaultEnv());
      fs.FailAt(n, err);
      ImageCreateOptions o;
      o.virtual_size = 8ull << 20;
      std::unique_ptr<Image> image;
      Status s = Image::Create(fs, dir / "d.vhd", o, &image);
      if (fs.mutation_count() < n) {  // got through: the fault was never reached
        EXPECT_EQ(s, kOk);
        image.reset();
        unlink((dir / "d.vhd").c_str());
        break;
      }
      EXPECT_NE(s, kOk) << "mutation " << n;
      EXPECT_TRUE(FolderEntries(dir.path()).empty()) << "mutation " << n << " errno " << err;
    }
  }
}

TEST(Create, TheTimeStampIsTheEnvironmentsClockInSecondsSince2000) {
  ScratchDir dir;
  struct Case {
    const char* what;
    int64_t now;
    uint32_t expected;
  } cases[] = {
      {"a day after 2000-01-01", 946684800 + 86400, 86400},
      {"2026-12-23 00:00 UTC", 1798070400, 1798070400 - 946684800},
      {"before 2000", 946684800 - 5, 0},
  };
  for (const Case& c : cases) {
    FaultInjectingEnv env(vhd_env::DefaultEnv());
    env.FixClock(c.now);
    ImageCreateOptions o;
    o.virtual_size = 8ull << 20;
    std::unique_ptr<Image> image;
    ASSERT_EQ(Image::Create(env, dir / "d.vhd", o, &image), kOk) << c.what;
    image.reset();
    std::vector<uint8_t> file = ReadAll(dir / "d.vhd");
    Footer footer;
    ASSERT_EQ(DecodeFooter(file.data() + file.size() - 512, &footer), kOk);
    EXPECT_EQ(footer.timestamp, c.expected) << c.what;
    unlink((dir / "d.vhd").c_str());
  }
}

TEST(Create, FixedDiskIsDataThenFooter) {
  ScratchDir dir;
  std::string path = dir / "f.vhd";
  MakeDisk(path, 4ull << 20, DiskType::kFixed);
  EXPECT_EQ(FileSize(path), (4ull << 20) + 512);
  std::vector<uint8_t> data = Pattern(3000, 7);
  WriteThrough(path, 1234, data);
  std::vector<uint8_t> file = ReadAll(path);
  EXPECT_EQ(std::memcmp(file.data() + 1234, data.data(), data.size()), 0);
  EXPECT_EQ(ReadThrough(path, 1234, data.size()), data);
  EXPECT_EQ(LoadBE32(file.data() + (4u << 20) + 60), 2u);
}

TEST(DynamicImage, UnwrittenSectorsReadZerosAndWritesPersist) {
  ScratchDir dir;
  for (uint32_t block_size : {0u, 512u << 10}) {
    std::string path = dir / ("d" + std::to_string(block_size) + ".vhd");
    const uint64_t size = 5ull << 20;
    MakeDisk(path, size, DiskType::kDynamic, block_size);
    std::vector<uint8_t> model(size, 0);
    struct Write {
      uint64_t offset;
      size_t size;
    } writes[] = {{0, 512}, {700, 3}, {(2u << 20) - 1, 2}, {size - 512, 512}, {1u << 20, 1u << 20}};
    uint32_t seed = 1;
    for (const Write& w : writes) {
      std::vector<uint8_t> data = Pattern(w.size, seed++);
      WriteThrough(path, w.offset, data);
      std::memcpy(model.data() + w.offset, data.data(), w.size);
    }
    EXPECT_TRUE(ReadThrough(path, 0, size) == model) << block_size;
  }
}

TEST(DynamicImage, CloseTrimsTheFileToTheBlocksInUse) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 8ull << 20);  // 4 blocks: the table fits one sector
  const uint64_t empty = 512 + 1024 + 512 + 512;
  WriteThrough(path, 3u << 20, Pattern(512, 1));
  EXPECT_EQ(FileSize(path), empty + 512 + (2u << 20));
  WriteThrough(path, 0, Pattern(512, 2));
  EXPECT_EQ(FileSize(path), empty + 2 * (512 + (2u << 20)));
  std::vector<uint8_t> file = ReadAll(path);
  EXPECT_EQ(std::memcmp(file.data(), file.data() + file.size() - 512, 512), 0);
  // Entries name the bitmap sector; blocks follow the table in the order
  // they were first written; a dynamic block's bitmap is all ones.
  EXPECT_EQ(LoadBE32(file.data() + 1536 + 4 * 1), 4u);  // 3 MiB lies in block 1
  EXPECT_EQ(LoadBE32(file.data() + 1536 + 4 * 0), 4u + 4097);
  EXPECT_EQ(LoadBE32(file.data() + 1536 + 4 * 2), 0xFFFFFFFFu);
  for (size_t i = 2048; i < 2048 + 512; ++i) ASSERT_EQ(file[i], 0xFF);
}

TEST(DynamicImage, UsedFileBytesCountTheStructuresAndTheAllocatedBlocks) {
  ScratchDir dir;
  const uint64_t metadata = 512 + 1024 + 512 + 512;  // copy, header, table, footer
  const uint64_t block = 512 + (2u << 20);           // bitmap and data
  std::string path = dir / "d.vhd";
  MakeDisk(path, 8ull << 20);
  {
    auto chain = OpenForReading(path);
    EXPECT_EQ(chain->level(0).allocated_block_count(), 0u);
    EXPECT_EQ(chain->level(0).UsedFileBytes(), metadata);
  }
  {
    auto chain = OpenForWriting(path);
    std::vector<uint8_t> data = Pattern(512, 3);
    ASSERT_EQ(chain->Write(3u << 20, data.data(), data.size()), kOk);
    ASSERT_EQ(chain->Write(0, data.data(), data.size()), kOk);
    EXPECT_EQ(chain->level(0).allocated_block_count(), 2u);
    EXPECT_EQ(chain->level(0).UsedFileBytes(), metadata + 2 * block);
    uint64_t file_size = 0;
    ASSERT_EQ(chain->level(0).GetPhysicalSize(&file_size), kOk);
    EXPECT_GT(file_size, metadata + 2 * block) << "room reserved ahead is not in use";
  }
  auto chain = OpenForReading(path);
  EXPECT_EQ(chain->level(0).UsedFileBytes(), FileSize(path)) << "closing trimmed the room";

  // A differencing disk adds its locator texts; a fixed disk is data and footer.
  MakeChild(dir / "child.vhd", path);
  auto child = OpenForReading(dir / "child.vhd");
  uint64_t locators = 0;
  for (const ParentLocator& l : child->level(0).header().parent_locators) {
    if (l.platform_code != 0) locators += l.data_space;
  }
  EXPECT_GT(locators, 0u);
  EXPECT_EQ(child->level(0).UsedFileBytes(), metadata + locators);
  MakeDisk(dir / "fixed.vhd", 4ull << 20, DiskType::kFixed);
  auto fixed = OpenForReading(dir / "fixed.vhd");
  EXPECT_EQ(fixed->level(0).allocated_block_count(), 0u);
  EXPECT_EQ(fixed->level(0).UsedFileBytes(), (4ull << 20) + 512);
}

TEST(DynamicImage, ARunNotHeldSpansTheUnallocatedBlocksThatFollow) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 16ull << 20);                      // 8 blocks of 2 MiB, 4096 sectors each
  WriteThrough(path, 5ull << 21, Pattern(512, 1));  // allocates block 5
  auto chain = OpenForReading(path);
  Image& image = chain->level(0);
  const uint64_t all = image.sector_count();
  struct Case {
    const char* what;
    uint64_t sector, limit;
    bool present;
    uint32_t run;
  } cases[] = {
      {"from the start up to the allocated block", 0, all, false, 5 * 4096},
      {"cut at the limit", 100, 9000, false, 9000},
      {"from within a block", 4095, all, false, 4 * 4096 + 1},
      // A dynamic disk's allocated block holds all its sectors.
      {"the allocated block, and no further", 5 * 4096, all, true, 4096},
      {"from within the allocated block", 5 * 4096 + 1, all, true, 4095},
      {"the blocks after it, to the end", 6 * 4096, all, false, 2 * 4096},
  };
  for (const Case& c : cases) {
    bool present = !c.present;
    uint32_t run = 0;
    ASSERT_EQ(image.QueryRun(c.sector, c.limit, &present, &run), kOk) << c.what;
    EXPECT_EQ(present, c.present) << c.what;
    EXPECT_EQ(run, c.run) << c.what;
  }
}

TEST(DynamicImage, ReadOnlyOpenRefusesWrites) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 4ull << 20);
  auto chain = OpenForReading(path);
  uint8_t sector[512] = {1};
  EXPECT_EQ(chain->Write(0, sector, sizeof sector), vhd::kAccessDenied);
  EXPECT_EQ(chain->Read(4ull << 20, sector, 1), vhd::kInvalidParameter) << "beyond the end";
}

TEST(DynamicImage, SequentialGrowthCommitsInBatches) {
  // 32 blocks written one sector each: a commit per reservation, not per
  // block, yet after close every block is in the table.
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 64ull << 20);
  FaultInjectingEnv fs(vhd_env::DefaultEnv());
  {
    ChainOpenOptions o;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(fs, path, o, &chain), kOk);
    for (uint64_t b = 0; b < 32; ++b) {
      std::vector<uint8_t> data = Pattern(512, uint32_t(b));
      ASSERT_EQ(chain->Write(b << 21, data.data(), data.size()), kOk);
    }
    ASSERT_EQ(chain->Close(), kOk);
  }
  // 32 data writes and 32 bitmaps, plus a few footer writes, table runs
  // and syncs per 32 MiB reservation and for the trim; committing block by
  // block would add a sync, a footer and a table write per block.
  EXPECT_LT(fs.mutation_count(), 32u * 2 + 24);
  for (uint64_t b = 0; b < 32; ++b) {
    EXPECT_EQ(ReadThrough(path, b << 21, 512), Pattern(512, uint32_t(b))) << b;
  }
}

TEST(DynamicImage, AFullDiskRefusingRoomAheadStillTakesTheBlockAtHand) {
  // Where room ahead of need is real space (no sparse files), a nearly full
  // disk refuses the reservation but may still hold the one block written.
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 64ull << 20);
  FaultInjectingEnv fs(vhd_env::DefaultEnv());
  {
    ChainOpenOptions o;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(fs, path, o, &chain), kOk);
    std::vector<uint8_t> data = Pattern(512, 7);
    fs.FailAt(fs.mutation_count() + 1, ENOSPC);  // the first reservation's footer
    ASSERT_EQ(chain->Write(3ull << 21, data.data(), data.size()), kOk);
    ASSERT_EQ(chain->Close(), kOk);
  }
  EXPECT_EQ(FileSize(path), 1536 + 512 + (512 + (2u << 20)) + 512);
  EXPECT_EQ(ReadThrough(path, 3ull << 21, 512), Pattern(512, 7));
}

TEST(DynamicImage, LongGrowthReservesRoomInGrowingSteps) {
  // 256 blocks (512 MiB) written one sector each: the room reserved grows
  // with each reservation, so a handful of them cover it all (a fixed
  // 32 MiB step would take 16, each with its footer move and syncs); after
  // close the unused room is gone and every block reads back.
  constexpr uint64_t kBlocks = 256;
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 1ull << 30);
  FaultInjectingEnv fs(vhd_env::DefaultEnv());
  {
    ChainOpenOptions o;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(fs, path, o, &chain), kOk);
    for (uint64_t b = 0; b < kBlocks; ++b) {
      std::vector<uint8_t> data = Pattern(512, uint32_t(b));
      ASSERT_EQ(chain->Write(b << 21, data.data(), data.size()), kOk);
    }
    ASSERT_EQ(chain->Close(), kOk);
  }
  EXPECT_LT(fs.mutation_count(), kBlocks * 2 + 40);
  // Footer copy and header (1536), a table of 512 entries (2048), the
  // blocks (bitmap and data each), the footer.
  EXPECT_EQ(FileSize(path), 1536 + 2048 + kBlocks * (512 + (2u << 20)) + 512);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(ReadThrough(path, b << 21, 512), Pattern(512, uint32_t(b))) << b;
  }
}

TEST(DifferencingImage, NewBlocksStartTheirDataOnAPageOfTheFile) {
  // A 4 KiB write of the disk is then one page of the file's cache, not
  // parts of two. 40 blocks take several reservations of room; each starts
  // its data on a 4 KiB boundary after the footer that ended the file.
  constexpr uint64_t kBlocks = 40;
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 1ull << 30);
  MakeChild(child, base);
  {
    auto chain = OpenForWriting(child);
    for (uint64_t b = 0; b < kBlocks; ++b) {
      std::vector<uint8_t> data = Pattern(4096, uint32_t(b));
      ASSERT_EQ(chain->Write(((kBlocks - 1 - b) << 21) + 8192, data.data(), data.size()), kOk);
    }
    ASSERT_EQ(chain->Close(), kOk);
  }
  auto chain = OpenForReading(child);
  const Image& image = chain->level(0);
  ASSERT_EQ(image.allocated_block_count(), kBlocks);
  std::vector<uint8_t> file = ReadAll(child);
  uint64_t last_end = 0;
  for (uint64_t b = 0; b < kBlocks; ++b) {
    const uint8_t* entry = file.data() + image.header().table_offset + 4 * b;
    const uint64_t bitmap = uint64_t{LoadBE32(entry)} * 512;
    EXPECT_EQ((bitmap + 512) % 4096, 0u) << "block " << b << " at " << bitmap;
    last_end = std::max(last_end, bitmap + 512 + (2u << 20));
    EXPECT_EQ(ReadThrough(child, (b << 21) + 8192, 4096), Pattern(4096, uint32_t(kBlocks - 1 - b)));
  }
  EXPECT_EQ(file.size(), last_end + 512) << "closing trimmed the room after the last block";
}

TEST(DifferencingImage, OnlyABlockWrittenInAStreamIsSentToTheDiskAtItsEnd) {
  // Rows of writes into fresh blocks of a child: how many writeback hints
  // they give. A block made whole by a few large writes starts its
  // writeback; a block filled page by page is left to the system's own.
  struct Case {
    const char* name;
    size_t write_bytes;
    bool backwards;
    uint64_t hints;
  };
  const Case kCases[] = {
      {"two 1 MiB writes", 1u << 20, false, 1},
      {"two 1 MiB writes, the second half first", 1u << 20, true, 1},
      {"eight 256 KiB writes", 256u << 10, false, 1},
      {"pages in order", 4096, false, 0},
      {"pages from the end", 4096, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string base = dir / "base.vhd", child = dir / "child.vhd";
    MakeDisk(base, 8ull << 20);
    MakeChild(child, base);
    FaultInjectingEnv fs(vhd_env::DefaultEnv());
    ChainOpenOptions o;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(fs, child, o, &chain), kOk);
    const size_t pieces = (2u << 20) / c.write_bytes;
    for (size_t i = 0; i < pieces; ++i) {
      const size_t piece = c.backwards ? pieces - 1 - i : i;
      std::vector<uint8_t> data = Pattern(c.write_bytes, uint32_t(piece));
      ASSERT_EQ(chain->Write((2u << 20) + piece * c.write_bytes, data.data(), data.size()), kOk);
    }
    EXPECT_EQ(fs.writeback_hint_count(), c.hints);
    ASSERT_EQ(chain->Close(), kOk);
    chain.reset();
    for (size_t piece = 0; piece < pieces; piece += pieces / 2) {
      EXPECT_EQ(ReadThrough(child, (2u << 20) + piece * c.write_bytes, c.write_bytes),
                Pattern(c.write_bytes, uint32_t(piece)));
    }
  }
}

}  // namespace
}  // namespace vhd_test
