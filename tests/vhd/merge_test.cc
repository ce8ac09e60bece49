// Merging through the engine: what the target reads afterwards, what is left
// alone, and what is copied.
#include "vhd/merge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/fault_injection.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDiskSize = 8 * kMiB;

struct LevelWrite {
  size_t level;  // 0 is the child
  uint64_t offset;
  uint64_t size;
};

// A chain in one folder: level i is "level<i>.vhd", level 0 the child.
// The block sizes are a fixed array rather than a vector: GCC 12 at -O2
// reports a vector nested in this table's entries as maybe-uninitialized in
// the table's generated cleanup.
constexpr size_t kMaxLevels = 4;
struct ChainLayout {
  DiskType base_type;
  std::array<uint32_t, kMaxLevels> block_sizes;  // child first; 0 means 2 MiB
  size_t levels;
};

std::string LevelPath(const ScratchDir& dir, size_t level) {
  return dir / ("level" + std::to_string(level) + ".vhd");
}

void BuildChain(const ScratchDir& dir, const ChainLayout& layout,
                const std::vector<LevelWrite>& writes) {
  size_t base = layout.levels - 1;
  MakeDisk(LevelPath(dir, base), kDiskSize, layout.base_type, layout.block_sizes[base]);
  for (size_t level = base; level-- > 0;) {
    MakeChildWithBlockSize(LevelPath(dir, level), LevelPath(dir, level + 1),
                           layout.block_sizes[level]);
  }
  uint32_t seed = 1;
  for (const LevelWrite& w : writes) {
    WriteThrough(LevelPath(dir, w.level), w.offset, Pattern(w.size, seed++, w.offset / 512));
  }
}

Status Merge(const ScratchDir& dir, uint32_t depth, uint32_t writable_levels) {
  std::unique_ptr<Chain> chain = OpenForWriting(LevelPath(dir, 0), writable_levels);
  Status s = MergeIntoAncestor(*chain, depth);
  Status closed = chain->Close();
  return s != kOk ? s : closed;
}

struct MergeCase {
  const char* what;
  ChainLayout layout;
  uint32_t depth;
  std::vector<LevelWrite> writes;
};

const MergeCase kMergeCases[] = {
    {"dynamic parent: whole blocks, unaligned runs, the last sector",
     {DiskType::kDynamic, {0, 0}, 2},
     1,
     {{1, 0, 3 * kMiB},
      {0, 0, 2 * kMiB},
      {0, 2 * kMiB + 1000, 5000},
      {0, 6 * kMiB, 512},
      {0, kDiskSize - 512, 512}}},
    {"fixed parent",
     {DiskType::kFixed, {512u << 10, 0}, 2},
     1,
     {{1, kMiB, 3 * kMiB}, {0, 512u << 10, kMiB}, {0, 3 * kMiB + 7, 100}}},
    {"into the grandparent: the child wins over the middle disk",
     {DiskType::kDynamic, {0, 0, 0}, 3},
     2,
     {{2, 0, kDiskSize}, {1, kMiB, 4 * kMiB}, {0, 2 * kMiB, kMiB}, {0, 4 * kMiB + 512, 512}}},
    {"into the middle disk, a differencing target over its own parent",
     {DiskType::kDynamic, {0, 0, 0}, 3},
     1,
     {{2, 0, kDiskSize}, {1, kMiB, 4 * kMiB}, {0, 2 * kMiB, kMiB}, {0, 7 * kMiB + 512, 512}}},
    {"child blocks smaller than the target's",
     {DiskType::kDynamic, {512u << 10, 0}, 2},
     1,
     {{1, 0, 5 * kMiB}, {0, (512u << 10) - 512, 1024}, {0, 3 * kMiB, 1536u << 10}}},
    {"child blocks larger than the target's",
     {DiskType::kDynamic, {0, 512u << 10}, 2},
     1,
     {{1, 3 * kMiB, 2 * kMiB}, {0, 0, 2 * kMiB + 512}, {0, 5 * kMiB - 4096, 8192}}},
    {"four levels into the base",
     {DiskType::kDynamic, {0, 512u << 10, 0, 0}, 4},
     3,
     {{3, 0, 6 * kMiB},
      {2, kMiB, 2 * kMiB},
      {1, 2 * kMiB, 2 * kMiB},
      {0, 3 * kMiB, 4096},
      {0, 6 * kMiB, kMiB}}},
};

TEST(Merge, TargetReadsAsTheChildDidAndNothingElseChanges) {
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    BuildChain(dir, c.layout, c.writes);
    const size_t levels = c.layout.levels;
    std::vector<uint8_t> child_view = DiskView(LevelPath(dir, 0));
    std::vector<std::vector<uint8_t>> files;
    for (size_t level = 0; level < levels; ++level) files.push_back(ReadAll(LevelPath(dir, level)));

    ASSERT_EQ(Merge(dir, c.depth, c.depth + 1), kOk);

    std::string target = LevelPath(dir, c.depth);
    EXPECT_TRUE(DiskView(target) == child_view);
    EXPECT_TRUE(DiskView(LevelPath(dir, 0)) == child_view) << "the child reads as before";
    EXPECT_EQ(FooterProblems(target), "");
    for (size_t level = 0; level < levels; ++level) {
      if (level == c.depth) continue;
      EXPECT_TRUE(ReadAll(LevelPath(dir, level)) == files[level])
          << "level " << level << " is left as it was";
    }
  }
}

TEST(Merge, RunningItAgainChangesNothing) {
  ScratchDir dir;
  const MergeCase& c = kMergeCases[0];
  BuildChain(dir, c.layout, c.writes);
  ASSERT_EQ(Merge(dir, 1, 2), kOk);
  std::vector<uint8_t> once = ReadAll(LevelPath(dir, 1));
  ASSERT_EQ(Merge(dir, 1, 2), kOk);
  EXPECT_TRUE(ReadAll(LevelPath(dir, 1)) == once);
}

std::set<uint64_t> PresentSectors(const std::string& path) {
  std::unique_ptr<Image> image;
  EXPECT_EQ(
      Image::Open(vhd_env::DefaultEnv(), path, FileAccess::kReadOnly, LockMode::kNone, &image),
      kOk);
  std::set<uint64_t> present;
  for (uint64_t s = 0; s < image->sector_count();) {
    bool held = false;
    uint32_t run = 0;
    EXPECT_EQ(image->QueryRun(s, image->sector_count() - s, &held, &run), kOk);
    for (uint32_t i = 0; held && i < run; ++i) present.insert(s + i);
    s += run;
  }
  return present;
}

TEST(Merge, CopiesOnlyTheSectorsTheSourcesHold) {
  // Into a differencing target, every sector the target did not hold and
  // the child did not write must still come from the base.
  ScratchDir dir;
  BuildChain(
      dir, {DiskType::kDynamic, {0, 0, 0}, 3},
      {{2, 0, kDiskSize}, {1, 5 * kMiB, 4096}, {0, kMiB + 4096, 4096}, {0, 3 * kMiB + 512, 512}});
  std::set<uint64_t> expected = PresentSectors(LevelPath(dir, 1));
  for (uint64_t s : PresentSectors(LevelPath(dir, 0))) expected.insert(s);
  ASSERT_EQ(expected.size(), 8u + 8u + 1u);

  ASSERT_EQ(Merge(dir, 1, 2), kOk);
  EXPECT_EQ(PresentSectors(LevelPath(dir, 1)), expected);
}

TEST(Merge, TheTargetReservesRoomForAllItsNewBlocksAtOnce) {
  // The child holds one sector in each of many blocks the target lacks.
  // The merge announces them, so the target reserves their room in one
  // step: one sync for the room and two for the commit (data, then the
  // table), however many blocks there are, where growing room would add a
  // commit and a sync per step; and the room is exactly theirs, so nothing
  // is left over to trim. Beyond 4096 new blocks one commit in between
  // keeps the uncommitted bitmaps held in memory bounded.
  struct Case {
    const char* what;
    uint32_t block_size;
    uint64_t blocks;
    uint64_t syncs;
  } cases[] = {
      {"40 blocks of 2 MiB, more than the first growing step", 2u << 20, 40, 3},
      {"5000 blocks of 4 KiB", 4096, 5000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string base = dir / "base.vhd", child = dir / "child.vhd";
    MakeDisk(base, c.blocks * c.block_size, DiskType::kDynamic, c.block_size);
    MakeChildWithBlockSize(child, base, c.block_size);
    {
      std::unique_ptr<Chain> chain = OpenForWriting(child);
      for (uint64_t b = 0; b < c.blocks; ++b) {
        std::vector<uint8_t> data = Pattern(512, uint32_t(b));
        ASSERT_EQ(chain->Write(b * c.block_size, data.data(), data.size()), kOk);
      }
      ASSERT_EQ(chain->Close(), kOk);
    }
    const std::vector<uint8_t> child_view = DiskView(child);
    const uint64_t empty_size = FileSize(base);

    FaultInjectingEnv fs(vhd_env::DefaultEnv());
    {
      ChainOpenOptions o;
      o.writable_levels = 2;
      std::unique_ptr<Chain> chain;
      ASSERT_EQ(Chain::Open(fs, child, o, &chain), kOk);
      const uint64_t syncs_before = fs.file_sync_count();
      ASSERT_EQ(MergeIntoAncestor(*chain, 1), kOk);
      EXPECT_EQ(fs.file_sync_count() - syncs_before, c.syncs);
      ASSERT_EQ(chain->Close(), kOk);
    }
    // A bitmap sector and the data of each new block, nothing more.
    EXPECT_EQ(FileSize(base), empty_size + c.blocks * (512 + c.block_size));
    EXPECT_TRUE(DiskView(base) == child_view);
    EXPECT_EQ(FooterProblems(base), "");
  }
}

TEST(Merge, RefusesADepthTheChainCannotServe) {
  ScratchDir dir;
  BuildChain(dir, {DiskType::kDynamic, {0, 0}, 2}, {{0, 0, 4096}});
  std::vector<uint8_t> child = ReadAll(LevelPath(dir, 0)), parent = ReadAll(LevelPath(dir, 1));
  struct Case {
    const char* what;
    uint32_t depth;
    uint32_t writable_levels;
    Status expected;
  } cases[] = {
      {"depth 0", 0, 2, vhd::kInvalidParameter},
      {"deeper than the chain", 2, 2, vhd::kInvalidParameter},
      {"target opened read-only", 1, 1, vhd::kAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Merge(dir, c.depth, c.writable_levels), c.expected) << c.what;
    EXPECT_TRUE(ReadAll(LevelPath(dir, 0)) == child) << c.what;
    EXPECT_TRUE(ReadAll(LevelPath(dir, 1)) == parent) << c.what;
  }
}

}  // namespace
}  // namespace vhd_test
