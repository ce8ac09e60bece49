// The extent map: which runs of the virtual disk lie in which level's file,
// and where. Every run read straight from its file must give what the
// chain reads there.
#include <gtest/gtest.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 512u << 10;
constexpr uint64_t kSize = 4 * kMiB;

// The runs cover [offset, offset + length) in order; each run's bytes, read
// from its level's file (or zeros), are what the chain reads; neighbours
// could not have been one run.
void ExpectMapMatchesReads(Chain& chain, const std::vector<std::string>& level_files,
                           uint64_t offset, uint64_t length) {
  std::vector<DataExtent> extents;
  ASSERT_EQ(chain.MapExtents(offset, length, &extents), kOk);
  std::vector<Bytes> files;
  for (const std::string& f : level_files) files.push_back(ReadAll(f));
  uint64_t at = offset;
  for (size_t i = 0; i < extents.size(); ++i) {
    const DataExtent& e = extents[i];
    SCOPED_TRACE("run " + std::to_string(i) + " at " + std::to_string(e.offset));
    ASSERT_EQ(e.offset, at);
    ASSERT_GT(e.length, 0u);
    ASSERT_EQ(e.length % 512, 0u);
    Bytes expected(e.length);
    ASSERT_EQ(chain.Read(e.offset, expected.data(), expected.size()), kOk);
    if (e.level == kZeroExtent) {
      EXPECT_EQ(e.file_offset, 0u);
      EXPECT_EQ(expected, Bytes(e.length, 0));
    } else {
      ASSERT_LT(e.level, files.size());
      ASSERT_LE(e.file_offset + e.length, files[e.level].size());
      EXPECT_TRUE(std::memcmp(files[e.level].data() + e.file_offset, expected.data(), e.length) ==
                  0);
    }
    if (i > 0) {
      const DataExtent& before = extents[i - 1];
      bool continues =
          before.level == e.level &&
          (e.level == kZeroExtent || before.file_offset + before.length == e.file_offset);
      EXPECT_FALSE(continues) << "two runs that are one";
    }
    at += e.length;
  }
  EXPECT_EQ(at, offset + length);
}

// Levels of each run, in order, with their lengths in sectors.
std::vector<std::pair<size_t, uint64_t>> Shape(const std::vector<DataExtent>& extents) {
  std::vector<std::pair<size_t, uint64_t>> shape;
  for (const DataExtent& e : extents) shape.push_back({e.level, e.length / 512});
  return shape;
}

class ExtentMapTest : public ::testing::Test {
 protected:
  // base: dynamic, block 0 full, 4 KiB at the start of block 2 (which
  // allocates it).
  // child: 4 KiB in block 0 at sector 8, and all of block 3.
  void SetUp() override {
    MakeDisk(base_, kSize, DiskType::kDynamic, kBlock);
    WriteThrough(base_, 0, Pattern(kBlock, 1));
    WriteThrough(base_, 2 * kBlock, Pattern(4096, 2, 2 * kBlock / 512));
    MakeChild(child_, base_);
    WriteThrough(child_, 8 * 512, Pattern(4096, 3, 8));
    WriteThrough(child_, 3 * kBlock, Pattern(kBlock, 4, 3 * kBlock / 512));
  }

  ScratchDir dir_;
  std::string base_ = dir_ / "base.vhd", child_ = dir_ / "child.vhd";
};

TEST_F(ExtentMapTest, EachRunNamesTheLevelThatHoldsItAndWhereInItsFile) {
  auto chain = OpenForReading(child_);
  ExpectMapMatchesReads(*chain, {child_, base_}, 0, kSize);
  std::vector<DataExtent> extents;
  ASSERT_EQ(chain->MapExtents(0, kSize, &extents), kOk);
  const uint64_t per_block = kBlock / 512;
  std::vector<std::pair<size_t, uint64_t>> expected = {
      {1, 8},                        // base's block 0 before the child's sectors
      {0, 8},                        // the child's 4 KiB
      {1, per_block - 16},           // the rest of base's block 0
      {kZeroExtent, per_block},      // block 1: no level holds it
      {1, per_block},                // base's block 2: a dynamic disk's
                                     // block holds all its sectors
      {0, per_block},                // the child's block 3
      {kZeroExtent, 4 * per_block},  // blocks 4 to 7
  };
  EXPECT_EQ(Shape(extents), expected);
}

TEST_F(ExtentMapTest, APartOfTheDiskMapsAsThatPartOfTheWhole) {
  auto chain = OpenForReading(child_);
  ExpectMapMatchesReads(*chain, {child_, base_}, 4 * 512, 16 * 512);
  std::vector<DataExtent> whole, part;
  ASSERT_EQ(chain->MapExtents(0, kSize, &whole), kOk);
  ASSERT_EQ(chain->MapExtents(4 * 512, 16 * 512, &part), kOk);
  ASSERT_EQ(part.size(), 3u);
  EXPECT_EQ(part[0], (DataExtent{4 * 512, 4 * 512, 1, whole[0].file_offset + 4 * 512}));
  EXPECT_EQ(part[1], whole[1]);
  EXPECT_EQ(part[2], (DataExtent{16 * 512, 4 * 512, 1, whole[2].file_offset}));
}

TEST_F(ExtentMapTest, WithoutParentsWhatTheChildLacksReadsAsZeros) {
  ChainOpenOptions o;
  o.open_parents = false;
  std::unique_ptr<Chain> chain;
  ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), child_, o, &chain), kOk);
  ExpectMapMatchesReads(*chain, {child_}, 0, kSize);
  std::vector<DataExtent> extents;
  ASSERT_EQ(chain->MapExtents(0, kBlock, &extents), kOk);
  std::vector<std::pair<size_t, uint64_t>> expected = {
      {kZeroExtent, 8}, {0, 8}, {kZeroExtent, kBlock / 512 - 16}};
  EXPECT_EQ(Shape(extents), expected);
}

TEST_F(ExtentMapTest, TheFirstRunAloneIsTheFirstRunOfTheMap) {
  auto chain = OpenForReading(child_);
  const uint64_t sector = 512;
  struct Case {
    const char* what;
    uint64_t offset, length;
  } cases[] = {
      {"the whole disk", 0, kSize},
      {"inside base's run before the child's sectors", 2 * sector, 4 * sector},
      {"base's run cut short by the child's", 0, kBlock},
      {"the child's sectors and what follows", 8 * sector, kBlock},
      {"the rest of base's block 0 and the zeros after it", 16 * sector, kBlock},
      {"zeros of blocks 1 on to base's block 2", kBlock, 2 * kBlock},
      {"the child's block 3 and zeros", 3 * kBlock, 2 * kBlock},
      {"zeros to the end", 4 * kBlock, kSize - 4 * kBlock},
      {"the last sector", kSize - sector, sector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DataExtent> extents;
    ASSERT_EQ(chain->MapExtents(c.offset, c.length, &extents), kOk);
    ASSERT_FALSE(extents.empty());
    DataExtent first;
    ASSERT_EQ(chain->MapFirstExtent(c.offset, c.length, &first), kOk);
    EXPECT_EQ(first, extents[0]);
  }
}

TEST(ExtentMap, AFixedParentIsOneRunAcrossTheChildsBlocks) {
  ScratchDir dir;
  std::string base = dir / "fixed.vhd", child = dir / "child.vhd";
  MakeDisk(base, kSize, DiskType::kFixed);
  WriteThrough(base, 0, Pattern(kSize, 5));
  MakeChild(child, base);
  auto chain = OpenForReading(child);
  ExpectMapMatchesReads(*chain, {child, base}, 0, kSize);
  std::vector<DataExtent> extents;
  ASSERT_EQ(chain->MapExtents(kMiB, 2 * kMiB, &extents), kOk);
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0], (DataExtent{kMiB, 2 * kMiB, 1, kMiB}));
}

TEST(ExtentMap, RangesOutsideTheDiskOrOffSectorsAreRefused) {
  ScratchDir dir;
  MakeDisk(dir / "d.vhd", kSize, DiskType::kDynamic, kBlock);
  auto chain = OpenForReading(dir / "d.vhd");
  struct Case {
    const char* what;
    uint64_t offset, length;
    Status expected;
    size_t runs;
  } cases[] = {
      {"empty", 512, 0, kOk, 0},
      {"the last sector", kSize - 512, 512, kOk, 1},
      {"offset off a sector", 100, 512, vhd::kInvalidParameter, 0},
      {"length off a sector", 0, 700, vhd::kInvalidParameter, 0},
      {"past the end", kSize - 512, 1024, vhd::kInvalidParameter, 0},
      {"beyond the end", kSize, 512, vhd::kInvalidParameter, 0},
      {"wrapping", 512, ~uint64_t{0} - 511, vhd::kInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    std::vector<DataExtent> extents(3);
    EXPECT_EQ(chain->MapExtents(c.offset, c.length, &extents), c.expected) << c.what;
    EXPECT_EQ(extents.size(), c.runs) << c.what;
    DataExtent first{512, 512, 0, 512};
    EXPECT_EQ(chain->MapFirstExtent(c.offset, c.length, &first), c.expected) << c.what;
    const DataExtent expected_first =
        c.runs == 0 ? DataExtent{} : DataExtent{c.offset, c.length, kZeroExtent, 0};
    EXPECT_EQ(first, expected_first) << c.what;
  }
}

}  // namespace
}  // namespace vhd_test
