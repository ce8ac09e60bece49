// Progress of the engine's long operations: what the callback is told, and
// what is left when it asks the operation to stop.
#include "vhd/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/check.h"
#include "vhd/compaction.h"
#include "vhd/convert.h"
#include "vhd_env/default_env.h"
#include "vhd/merge.h"
#include "vhd/resize.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

// Runs merge, conversion, check, compaction and resize with a callback that records its (done,
// total) arguments and can refuse to go on. Finished runs with work to count go to
// ExpectCompleteReports with a total worked out from the disk's layout. Stopped runs must return
// kOperationAborted; merge, compaction and resize must also leave the opened disk reading as
// before and let a second run, without a callback, finish. Small wrappers open the disk, run one
// operation and close it, so views and file sizes are taken with nothing left open.
constexpr uint64_t kMiB = 1ull << 20;
// 32 blocks of 512 KiB, so a dynamic disk of this size has 32 table entries.
constexpr uint64_t kDiskSize = 16 * kMiB;
constexpr uint32_t kBlock = 512u << 10;
// 512 + 524288 = 524800 bytes. The block's 1024 sectors need 128 bytes of bitmap, which is padded
// to a full sector.
constexpr uint64_t kBlockBytes = 512 + kBlock;  // bitmap sector and data

// Records every report; asks to stop at report number `stop_at` (0: never).
struct Recorder {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  size_t stop_at = 0;
  // The lambda keeps a pointer to this Recorder, which must stay alive and in place while the
  // callback is in use.
  ProgressCallback callback() {
    return [this](uint64_t done, uint64_t total) {
      calls.emplace_back(done, total);
      // The report is stored before the test: stop_at = 3 lets reports 1 and 2 go on and answers
      // false to the third, leaving three in calls.
      return stop_at == 0 || calls.size() < stop_at;
    };
  }
};

// The reports of a finished operation: one total, done never going down,
// done == total only in the last report.
void ExpectCompleteReports(const Recorder& r, uint64_t total) {
  ASSERT_FALSE(r.calls.empty());
  uint64_t previous = 0;
  for (size_t i = 0; i < r.calls.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(r.calls[i].second, total);
    EXPECT_GE(r.calls[i].first, previous);
    // Comparing the two conditions fails both when the total is reached early and when the last
    // report falls short of it.
    EXPECT_EQ(r.calls[i].first == total, i + 1 == r.calls.size());
    previous = r.calls[i].first;
  }
  EXPECT_EQ(r.calls.back().first, total);
}

// A dynamic base with data in blocks 0-3 and a child holding blocks 1 and 6.
struct SmallChain {
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  std::string child = dir / "child.vhd";
  SmallChain() {
    MakeDisk(base, kDiskSize, DiskType::kDynamic, kBlock);
    MakeChildWithBlockSize(child, base, kBlock);
    WriteThrough(base, 0, Pattern(4 * kBlock, 1, 0));
    WriteThrough(child, kBlock, Pattern(kBlock, 2, kBlock / 512));
    // Block 6 has no counterpart in the base, so a merge must add it there, while block 1 replaces
    // data the base already has.
    WriteThrough(child, 6 * kBlock, Pattern(kBlock, 3, 6 * kBlock / 512));
  }
};

Status MergeChild(const SmallChain& c, const ProgressCallback& progress) {
  // Two writable levels, because the merge writes into the base, level 1, through the child's
  // chain.
  std::unique_ptr<Chain> chain = OpenForWriting(c.child, 2);
  Status s = MergeIntoAncestor(*chain, 1, progress);
  // Close runs after a stopped merge too; its status is returned only when the merge succeeded, so
  // it cannot mask kOperationAborted.
  Status closed = chain->Close();
  return s != kOk ? s : closed;
}

TEST(Progress, MergeCountsTheVirtualDisk) {
  SmallChain c;
  // Taken before the merge: the base overlaid with the child, which the base alone must read as
  // afterwards.
  std::vector<uint8_t> child_view = DiskView(c.child);
  Recorder r;
  ASSERT_EQ(MergeChild(c, r.callback()), kOk);
  ExpectCompleteReports(r, kDiskSize);
  EXPECT_EQ(DiskView(c.base), child_view);
}

TEST(Progress, StoppedMergeLeavesTheChildAndRunsAgain) {
  SmallChain c;
  std::vector<uint8_t> child_view = DiskView(c.child);
  Recorder r;
  r.stop_at = 2;  // after the first 2 MiB piece: block 1 merged, block 6 not
  ASSERT_EQ(MergeChild(c, r.callback()), vhd::kOperationAborted);
  EXPECT_EQ(r.calls.size(), 2u);
  EXPECT_LT(r.calls.back().first, kDiskSize);
  EXPECT_EQ(DiskView(c.child), child_view);
  // The merged piece covers blocks 0 to 3, while block 6 begins at 3 MiB, so the base cannot match
  // the child's view yet.
  EXPECT_NE(DiskView(c.base), child_view);
  ASSERT_EQ(MergeChild(c, {}), kOk);
  EXPECT_EQ(DiskView(c.base), child_view);
}

Status CompactDisk(const std::string& path, const ProgressCallback& progress,
                   CompactionResult* result) {
  std::unique_ptr<Chain> chain = OpenForWriting(path, 1);
  Status s = CompactImage(*chain, nullptr, result, progress);
  Status closed = chain->Close();
  return s != kOk ? s : closed;
}

// Blocks 0-5 allocated, 0 and 2 all zeros: two released, blocks moved into
// their places.
std::string DiskWithZeroBlocks(const ScratchDir& dir) {
  std::string path = dir / "d.vhd";
  MakeDisk(path, kDiskSize, DiskType::kDynamic, kBlock);
  WriteThrough(path, 0, std::vector<uint8_t>(kBlock, 0));
  WriteThrough(path, kBlock, Pattern(kBlock, 4, kBlock / 512));
  WriteThrough(path, 2 * kBlock, std::vector<uint8_t>(kBlock, 0));
  // One write fills blocks 3 to 5; with block 1 they are the four that remain after the release.
  WriteThrough(path, 3 * kBlock, Pattern(3 * kBlock, 5, 3 * kBlock / 512));
  return path;
}

TEST(Progress, CompactionCountsEachAllocatedBlockTwice) {
  ScratchDir dir;
  std::string path = DiskWithZeroBlocks(dir);
  std::vector<uint8_t> view = DiskView(path);
  Recorder r;
  CompactionResult result;
  ASSERT_EQ(CompactDisk(path, r.callback(), &result), kOk);
  EXPECT_EQ(result.released_blocks, 2u);
  EXPECT_GT(result.moved_blocks, 0u);
  // 2 * 6 * 524800 = 6297600. Released blocks and those that stay in place count twice as well, or
  // done could not reach the total.
  ExpectCompleteReports(r, 2 * 6 * kBlockBytes);
  EXPECT_EQ(DiskView(path), view);
}

TEST(Progress, StoppedCompactionReadsTheSameAndRunsAgain) {
  // Stopped while examining (nothing changed), after the release, and
  // after the plan: each leaves a disk that reads the same, and a second
  // run ends where an uninterrupted one does.
  ScratchDir reference_dir;
  std::string reference = DiskWithZeroBlocks(reference_dir);
  CompactionResult reference_result;
  ASSERT_EQ(CompactDisk(reference, {}, &reference_result), kOk);
  // Reports: the start, six blocks examined, the release, the plan.
  for (size_t stop_at : {2u, 8u, 9u}) {
    SCOPED_TRACE("stop at report " + std::to_string(stop_at));
    ScratchDir dir;
    std::string path = DiskWithZeroBlocks(dir);
    std::vector<uint8_t> view = DiskView(path);
    const uint64_t size_before = FileSize(path);
    Recorder r;
    r.stop_at = stop_at;
    CompactionResult result;
    ASSERT_EQ(CompactDisk(path, r.callback(), &result), vhd::kOperationAborted);
    EXPECT_EQ(r.calls.size(), stop_at);
    EXPECT_EQ(FooterProblems(path), "");
    EXPECT_EQ(DiskView(path), view);
    // The later stops come after the release, so the file size is compared only where nothing has
    // changed yet.
    if (stop_at == 2) {
      EXPECT_EQ(FileSize(path), size_before);
    }
    ASSERT_EQ(CompactDisk(path, {}, &result), kOk);
    EXPECT_EQ(DiskView(path), view);
    // Equal sizes could hide blocks in a different order, so their offsets are compared too.
    EXPECT_EQ(FileSize(path), FileSize(reference));
    EXPECT_EQ(BlockOffsets(path), BlockOffsets(reference));
  }
}

TEST(Progress, ConvertCountsTheSource) {
  SmallChain c;
  Recorder r;
  ConvertResult result;
  ASSERT_EQ(ConvertDisk(vhd_env::DefaultEnv(), c.child, c.dir / "flat.vhd", ConvertOptions{},
                        &result, r.callback()),
            kOk);
  // The total is the virtual size, 16 MiB, although the chain holds data only in blocks 0 to 3 and
  // 6: empty ranges advance done as well.
  ExpectCompleteReports(r, kDiskSize);
  EXPECT_EQ(DiskView(c.dir / "flat.vhd"), DiskView(c.child));
}

TEST(Progress, StoppedConvertLeavesNoFile) {
  SmallChain c;
  Recorder r;
  r.stop_at = 3;
  ConvertResult result;
  ConvertOptions raw;
  raw.target_format = ImageFormat::kRaw;
  EXPECT_EQ(
      ConvertDisk(vhd_env::DefaultEnv(), c.child, c.dir / "flat.raw", raw, &result, r.callback()),
      vhd::kOperationAborted);
  EXPECT_EQ(r.calls.size(), 3u);
  // Neither the target nor the ".converting" name beside it may remain, so a partial copy cannot
  // be taken for a finished one.
  EXPECT_FALSE(FileExists(c.dir / "flat.raw"));
  EXPECT_FALSE(FileExists(c.dir / "flat.raw.converting"));
}

TEST(Progress, DeepCheckCountsTheBlocksOfEveryLevel) {
  SmallChain c;
  Recorder r;
  CheckOptions options;
  options.deep = true;
  CheckReport report;
  ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), c.child, options, &report, r.callback()), kOk);
  ASSERT_EQ(report.levels.size(), 2u);
  // The child's two blocks and the base's four.
  ExpectCompleteReports(r, 6 * kBlockBytes);
  EXPECT_TRUE(report.findings.empty());

  Recorder stopping;
  // Refusing the very first report must already abort the check.
  stopping.stop_at = 1;
  EXPECT_EQ(CheckDisk(vhd_env::DefaultEnv(), c.child, options, &report, stopping.callback()),
            vhd::kOperationAborted);
}

TEST(Progress, ShallowCheckAndEmptyWorkReportOnlyTheEnd) {
  ScratchDir dir;
  std::string path = dir / "empty.vhd";
  MakeDisk(path, kDiskSize, DiskType::kDynamic, kBlock);
  Recorder check;
  CheckReport report;
  ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), path, CheckOptions{}, &report, check.callback()), kOk);
  EXPECT_TRUE(check.calls.empty());  // nothing is read block by block

  CheckOptions deep;
  deep.deep = true;
  // The recorder is still empty after the shallow check, so it is used again. Without allocated
  // blocks the total is 0 and the single report is (0, 0).
  ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), path, deep, &report, check.callback()), kOk);
  ASSERT_EQ(check.calls.size(), 1u);
  EXPECT_EQ(check.calls[0], std::make_pair(uint64_t{0}, uint64_t{0}));

  Recorder compact;
  CompactionResult result;
  ASSERT_EQ(CompactDisk(path, compact.callback(), &result), kOk);
  ASSERT_EQ(compact.calls.size(), 1u);
  EXPECT_EQ(compact.calls[0], std::make_pair(uint64_t{0}, uint64_t{0}));
}

Status ResizeDisk(const std::string& path, uint64_t size, const ProgressCallback& progress,
                  ResizeResult* result) {
  std::unique_ptr<Image> image;
  Status s = Image::Open(vhd_env::DefaultEnv(), path, FileAccess::kReadWrite, LockMode::kExclusive,
                         &image);
  if (s != kOk) return s;
  s = ResizeImage(*image, size, result, progress);
  Status closed = image->Close();
  return s != kOk ? s : closed;
}

// The chain is a temporary destroyed at the end of the expression, so the disk is not held when
// the next operation opens it.
uint64_t VirtualSize(const std::string& path) { return OpenForReading(path)->virtual_size(); }

TEST(Progress, ResizeCountsTheBlocksMovedAndTheTableWritten) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  // 32 entries in a table of one sector (room for 128): growing to 512
  // entries takes the space of the first block behind the table.
  MakeDisk(path, kDiskSize, DiskType::kDynamic, kBlock);
  WriteThrough(path, 0, Pattern(3 * kBlock, 6, 0));
  const std::vector<uint8_t> view = DiskView(path);
  Recorder r;
  ResizeResult result;
  ASSERT_EQ(ResizeDisk(path, 512 * uint64_t{kBlock}, r.callback(), &result), kOk);
  ASSERT_GT(result.moved_blocks, 0u);
  // The table's new entries (32 to 512, 4 bytes each) and the blocks moved.
  ExpectCompleteReports(r, (512 - 32) * 4 + result.moved_blocks * kBlockBytes);
  std::vector<uint8_t> grown = DiskView(path);
  // The grown disk is 256 MiB; cutting its view to the old 16 MiB leaves the part that must be
  // unchanged.
  grown.resize(view.size());
  EXPECT_EQ(grown, view);
}

TEST(Progress, StoppedResizeKeepsTheOldSize) {
  struct Case {
    const char* what;
    DiskType type;
    uint64_t new_size;
  } cases[] = {
      {"a dynamic disk stopped between block copies", DiskType::kDynamic, 512 * uint64_t{kBlock}},
      {"a dynamic disk stopped reading past the new end", DiskType::kDynamic, 4 * kMiB},
      {"a fixed disk stopped reading past the new end", DiskType::kFixed, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string path = dir / "d.vhd";
    MakeDisk(path, kDiskSize, c.type, c.type == DiskType::kFixed ? 0 : kBlock);
    WriteThrough(path, 0, Pattern(3 * kBlock, 6, 0));
    // Zeros past 4 MiB, in blocks of their own.
    WriteThrough(path, 10 * kBlock, std::vector<uint8_t>(2 * kBlock, 0));
    const std::vector<uint8_t> view = DiskView(path);
    const uint64_t file_size = FileSize(path);
    Recorder r;
    r.stop_at = 2;
    ResizeResult result;
    ASSERT_EQ(ResizeDisk(path, c.new_size, r.callback(), &result), vhd::kOperationAborted);
    EXPECT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(VirtualSize(path), kDiskSize);
    EXPECT_EQ(DiskView(path), view);
    // A stopped growth may already have copied blocks elsewhere in the file, so the length is
    // compared only for the shrinking cases.
    if (c.new_size < kDiskSize) {
      EXPECT_EQ(FileSize(path), file_size);
    }
    ASSERT_EQ(ResizeDisk(path, c.new_size, {}, &result), kOk);
    EXPECT_EQ(VirtualSize(path), c.new_size);
  }
}

}  // namespace
}  // namespace vhd_test
