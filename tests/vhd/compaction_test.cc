// Compaction through the engine: which blocks go, where the rest end up,
// and what is refused.
#include "vhd/compaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "footer_codec.h"
#include "image_blocks.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 512u << 10;
constexpr uint64_t kBlockBytes = 512 + kBlock;

Status Compact(const std::string& path, CompactionResult* result, bool open_parents = true) {
  ChainOpenOptions o;
  o.writable_levels = 1;
  o.open_parents = open_parents;
  std::unique_ptr<Chain> chain;
  Status s = Chain::Open(vhd_env::DefaultEnv(), path, o, &chain);
  if (s != kOk) return s;
  s = CompactImage(*chain, nullptr, result);
  Status closed = chain->Close();
  return s != kOk ? s : closed;
}

std::vector<uint32_t> AllocatedBlocks(const std::string& path) {
  std::vector<uint64_t> offsets = BlockOffsets(path);
  std::vector<uint32_t> blocks;
  for (uint32_t b = 0; b < offsets.size(); ++b) {
    if (offsets[b] != UINT64_MAX) blocks.push_back(b);
  }
  return blocks;
}

uint64_t FirstBlockOffset(const std::string& path) {
  std::vector<uint64_t> offsets = BlockOffsets(path);
  return *std::min_element(offsets.begin(), offsets.end());
}

TEST(Compaction, DynamicDiskDropsZeroBlocksAndPacksTheRest) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 16 * kMiB, DiskType::kDynamic, kBlock);
  // Written in this order, so the zero blocks lie in front of the data.
  struct Write {
    uint32_t block;
    uint64_t within;
    uint64_t size;
    bool zeros;
  } writes[] = {
      {3, 0, kBlock, true},  // zeros written over the whole block
      {7, 4096, 512, true},  // one zero sector: the block is all zeros
      {1, 0, kBlock, false},          {9, 0, 4096, true},
      {12, kBlock - 512, 512, false},  // data only in the last sector
      {30, 1000, 3000, false},        {31, 0, kBlock, false},
  };
  uint32_t seed = 1;
  for (const Write& w : writes) {
    uint64_t at = uint64_t{w.block} * kBlock + w.within;
    WriteThrough(path, at,
                 w.zeros ? std::vector<uint8_t>(w.size, 0) : Pattern(w.size, seed++, at / 512));
  }
  const uint64_t data_start = FirstBlockOffset(path);
  std::vector<uint8_t> view = DiskView(path);

  CompactionResult result;
  ASSERT_EQ(Compact(path, &result), kOk);

  EXPECT_TRUE(DiskView(path) == view);
  EXPECT_EQ(AllocatedBlocks(path), (std::vector<uint32_t>{1, 12, 30, 31}));
  EXPECT_EQ(result.released_blocks, 3u);
  EXPECT_EQ(result.moved_blocks, 3u) << "block 1 is already in the first hole's place";
  EXPECT_EQ(FileSize(path), data_start + 4 * kBlockBytes + 512);
  EXPECT_EQ(result.file_size_after, FileSize(path));
  std::vector<uint64_t> offsets = BlockOffsets(path);
  std::vector<uint64_t> placed;
  for (uint64_t o : offsets) {
    if (o != UINT64_MAX) placed.push_back(o);
  }
  std::sort(placed.begin(), placed.end());
  for (size_t i = 0; i < placed.size(); ++i) EXPECT_EQ(placed[i], data_start + i * kBlockBytes);
  EXPECT_EQ(FooterProblems(path), "");

  // Still an ordinary disk: a new block goes at the end.
  std::vector<uint8_t> more = Pattern(512, 99);
  WriteThrough(path, 5 * kBlock, more);
  std::memcpy(&view[5 * kBlock], more.data(), more.size());
  EXPECT_TRUE(DiskView(path) == view);
  EXPECT_EQ(FileSize(path), data_start + 5 * kBlockBytes + 512);
}

TEST(Compaction, DifferencingDiskDropsOnlyWhatTheParentReadsTheSame) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(6 * kBlock, 1));
  MakeChildWithBlockSize(child, base, kBlock);
  enum Data { kZeros, kParentCopy, kParentCopyButOneByte, kOwnData };
  struct Write {
    const char* what;
    uint32_t block;
    uint64_t within;
    uint64_t size;
    bool kept;
    Data data;
  } writes[] = {
      {"zeros over parent data", 0, 0, kBlock, true, kZeros},
      {"a copy of the parent's data", 1, 0, kBlock, false, kParentCopy},
      {"a copy of some of the parent's sectors", 2, 8192, 4096, false, kParentCopy},
      {"a copy of the parent's sectors but one byte", 3, kBlock / 2, 1024, true,
       kParentCopyButOneByte},
      {"data of its own", 4, 512, 512, true, kOwnData},
      {"zeros where the parent reads zeros", 7, 0, kBlock, false, kZeros},
  };
  std::vector<uint32_t> kept;
  std::vector<uint8_t> parent_view = DiskView(base);
  for (const Write& w : writes) {
    uint64_t at = uint64_t{w.block} * kBlock + w.within;
    std::vector<uint8_t> data(w.size, 0);
    if (w.data == kParentCopy || w.data == kParentCopyButOneByte) {
      std::memcpy(data.data(), &parent_view[at], w.size);
    }
    if (w.data == kParentCopyButOneByte) data[600] ^= 1;
    if (w.data == kOwnData) data = Pattern(w.size, 7, at / 512);
    WriteThrough(child, at, data);
    if (w.kept) kept.push_back(w.block);
  }
  std::vector<uint8_t> view = DiskView(child);
  std::vector<uint8_t> base_file = ReadAll(base);

  CompactionResult result;
  ASSERT_EQ(Compact(child, &result), kOk);
  EXPECT_TRUE(DiskView(child) == view);
  EXPECT_EQ(AllocatedBlocks(child), kept);
  EXPECT_EQ(result.released_blocks, 3u);
  EXPECT_TRUE(ReadAll(base) == base_file) << "the parent is only read";
  EXPECT_EQ(FooterProblems(child), "");
}

TEST(Compaction, WithoutItsParentADifferencingDiskReleasesNothing) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, DiskType::kDynamic, kBlock);
  MakeChildWithBlockSize(child, base, kBlock);
  // A zero block the parent reads as zeros too, in front of a data block;
  // without the parent neither is known to be redundant.
  WriteThrough(child, 0, std::vector<uint8_t>(kBlock, 0));
  WriteThrough(child, 6 * kBlock, Pattern(4096, 3));
  std::vector<uint8_t> view = DiskView(child);
  const uint64_t size = FileSize(child);

  CompactionResult result;
  ASSERT_EQ(Compact(child, &result, /*open_parents=*/false), kOk);
  EXPECT_EQ(result.released_blocks, 0u);
  EXPECT_EQ(FileSize(child), size);
  EXPECT_TRUE(DiskView(child) == view);
}

TEST(Compaction, LocatorTextAmongTheBlocksStaysWhereItIs) {
  // A parent path too long for the locator room in front of the blocks puts
  // its text at the end of the block space; blocks written later lie
  // behind it. Compaction moves blocks around it, never over it.
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(kBlock, 1));
  MakeChildWithBlockSize(child, base, kBlock);
  WriteThrough(child, 2 * kBlock, std::vector<uint8_t>(4096, 0));
  WriteThrough(child, 3 * kBlock, Pattern(4096, 2));
  std::string folder = dir.path();
  // Longer than the room in front of the first block's data too, which a
  // differencing disk starts on a 4 KiB page of the file.
  for (char c = 'a'; c <= 'j'; ++c) {
    folder = InFolder(folder, std::string(200, c));
    ASSERT_EQ(MakeFolder(folder), 0);
  }
  std::string moved_base = InFolder(folder, "base.vhd");
  ASSERT_EQ(MovePath(base, moved_base), 0);
  {
    ChainOpenOptions o;
    o.writable_levels = 1;
    o.open_parents = false;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), child, o, &chain), kOk);
    ASSERT_EQ(chain->SetParentPath(moved_base), kOk);
    ASSERT_EQ(chain->Close(), kOk);
  }
  WriteThrough(child, 5 * kBlock, Pattern(4096, 3));
  std::vector<uint8_t> view = DiskView(child);
  std::u16string locator_text;
  uint64_t locator_offset = 0;
  {
    auto chain = OpenForReading(child);
    Image& image = chain->level(0);
    for (size_t i = 0; i < kParentLocatorCount; ++i) {
      const ParentLocator& l = image.header().parent_locators[i];
      if (l.platform_code == kLocatorWindowsAbsolute) {
        locator_offset = l.data_offset;
        ASSERT_EQ(image.ReadLocatorText(i, &locator_text), kOk);
      }
    }
    ASSERT_GT(locator_offset, uint64_t{ImageBlocks(image).BlockEntry(3)} * 512)
        << "text lies among the blocks";
  }

  CompactionResult result;
  ASSERT_EQ(Compact(child, &result), kOk);
  EXPECT_EQ(result.released_blocks, 1u);
  EXPECT_TRUE(DiskView(child) == view) << "the parent is still found through the locators";
  auto chain = OpenForReading(child);
  Image& image = chain->level(0);
  for (size_t i = 0; i < kParentLocatorCount; ++i) {
    const ParentLocator& l = image.header().parent_locators[i];
    if (l.platform_code != kLocatorWindowsAbsolute) continue;
    EXPECT_EQ(l.data_offset, locator_offset);
    std::u16string text;
    ASSERT_EQ(image.ReadLocatorText(i, &text), kOk);
    EXPECT_EQ(text, locator_text);
  }
}

TEST(Compaction, RefusesWhatItCannotCompactAndChangesNothing) {
  ScratchDir dir;
  std::string fixed = dir / "fixed.vhd", saved = dir / "saved.vhd", plain = dir / "plain.vhd";
  MakeDisk(fixed, 4 * kMiB, DiskType::kFixed);
  MakeDisk(saved, 4 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(saved, 0, std::vector<uint8_t>(4096, 0));
  {
    // The saved-state flag set in both footer copies, checksums fixed up.
    std::vector<uint8_t> file = ReadAll(saved);
    Footer footer;
    ASSERT_EQ(DecodeFooter(file.data(), &footer), kOk);
    footer.saved_state = 1;
    EncodeFooter(footer, file.data());
    EncodeFooter(footer, &file[file.size() - 512]);
    WriteAll(saved, file);
  }
  MakeDisk(plain, 4 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(plain, 0, std::vector<uint8_t>(4096, 0));

  struct Case {
    const char* what;
    std::string path;
    uint32_t writable_levels;
    Status expected;
  } cases[] = {
      {"a fixed disk", fixed, 1, vhd::kInvalidType},
      {"a disk with a saved machine state", saved, 1, vhd::kInvalidState},
      {"a disk opened read-only", plain, 0, vhd::kAccessDenied},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> before = ReadAll(c.path);
    ChainOpenOptions o;
    o.writable_levels = c.writable_levels;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), c.path, o, &chain), kOk) << c.what;
    EXPECT_EQ(CompactImage(*chain, nullptr, nullptr), c.expected) << c.what;
    chain.reset();
    EXPECT_TRUE(ReadAll(c.path) == before) << c.what;
  }
}

// Every step runs between the guard's calls, and on both sides of each the
// file, opened afresh, reads exactly as the disk did.
class CheckingGuard final : public LayoutGuard {
 public:
  CheckingGuard(std::string path, std::vector<uint8_t> view)
      : path_(std::move(path)), view_(std::move(view)) {}
  Status BeginLayoutChange() override {
    EXPECT_FALSE(inside_) << "steps do not nest";
    inside_ = true;
    Check();
    return kOk;
  }
  void EndLayoutChange() override {
    inside_ = false;
    ++steps_;
    Check();
  }
  int steps() const { return steps_; }

 private:
  void Check() {
    EXPECT_TRUE(DiskViewUnlocked(path_) == view_) << "after " << steps_ << " steps";
    EXPECT_EQ(FooterProblems(path_), "") << "after " << steps_ << " steps";
  }
  std::string path_;
  std::vector<uint8_t> view_;
  bool inside_ = false;
  int steps_ = 0;
};

TEST(Compaction, EveryStepLeavesTheFileReadingTheSame) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 64 * kMiB, DiskType::kDynamic, kBlock);
  // Zero and data blocks alternating: more moves than fit one step.
  for (uint32_t b = 0; b < 128; ++b) {
    uint64_t at = uint64_t{b} * kBlock;
    WriteThrough(path, at, b % 2 ? Pattern(8192, b, at / 512) : std::vector<uint8_t>(8192, 0));
  }
  CheckingGuard guard(path, DiskView(path));
  {
    auto chain = OpenForWriting(path);
    CompactionResult result;
    ASSERT_EQ(CompactImage(*chain, &guard, &result), kOk);
    EXPECT_EQ(result.released_blocks, 64u);
    EXPECT_EQ(result.moved_blocks, 32u)
        << "data blocks from the upper half into the holes of the lower";
    ASSERT_EQ(chain->Close(), kOk);
  }
  EXPECT_GE(guard.steps(), 4) << "release, at least two moves, shrink";
}

}  // namespace
}  // namespace vhd_test
