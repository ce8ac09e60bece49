// File::FindData over the platform's environment and over the
// fault-injecting double: whatever a file system records, every byte that
// is not zero lies in a range reported, every byte passed over reads as
// zeros, and where the file system keeps holes (ktvhd_test/environment.h asks
// it directly) they are passed over.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ktvhd_test/environment.h"
#include "vhd_test/fault_injection.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::kNeedsHoles;
using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

struct Range {
  uint64_t begin, end;
};

// The ranges FindData reports, asked from 0 and then from each end.
std::vector<Range> DataRanges(File& file) {
  uint64_t size = 0;
  EXPECT_EQ(file.GetSize(&size), kOk);
  std::vector<Range> ranges;
  for (uint64_t at = 0; at < size;) {
    uint64_t begin = 0, end = 0;
    EXPECT_EQ(file.FindData(at, &begin, &end), kOk);
    EXPECT_GE(begin, at);
    EXPECT_LE(begin, end);
    EXPECT_LE(end, size);
    if (begin == end) {
      EXPECT_EQ(begin, size) << "only an empty answer at the end";
      break;
    }
    ranges.push_back({begin, end});
    at = end;
  }
  return ranges;
}

// The bytes outside the ranges are zeros, as a reader sees them.
void ExpectOnlyZerosOutside(File& file, const std::vector<Range>& ranges) {
  uint64_t size = 0;
  ASSERT_EQ(file.GetSize(&size), kOk);
  uint64_t at = 0;
  for (size_t i = 0; i <= ranges.size(); ++i) {
    const uint64_t gap_end = i < ranges.size() ? ranges[i].begin : size;
    if (gap_end > at) {
      std::vector<uint8_t> gap(static_cast<size_t>(gap_end - at), 0xEE);
      ASSERT_EQ(file.ReadAt(at, gap.data(), gap.size()), kOk);
      EXPECT_EQ(gap, std::vector<uint8_t>(gap.size(), 0))
          << "passed over " << at << ".." << gap_end;
    }
    if (i < ranges.size()) at = ranges[i].end;
  }
}

bool Covered(const std::vector<Range>& ranges, uint64_t begin, uint64_t end) {
  for (const Range& r : ranges) {
    if (r.begin <= begin && end <= r.end) return true;
  }
  return false;
}

bool Touched(const std::vector<Range>& ranges, uint64_t begin, uint64_t end) {
  for (const Range& r : ranges) {
    if (r.begin < end && begin < r.end) return true;
  }
  return false;
}

// 64 KiB of data, a hole to 1 MiB, 64 KiB of data, a hole to 4 MiB.
void MakeFileWithHoles(const std::string& path) {
  WriteAll(path, Pattern(64 * kKiB, 1));
  std::unique_ptr<File> file;
  ASSERT_EQ(vhd_env::DefaultEnv().Open(path, FileAccess::kReadWrite, &file), kOk);
  const std::vector<uint8_t> data = Pattern(64 * kKiB, 2);
  ASSERT_EQ(file->WriteAt(kMiB, data.data(), data.size()), kOk);
  ASSERT_EQ(file->Truncate(4 * kMiB), kOk);
  ASSERT_EQ(file->Sync(), kOk);
}

TEST(FileData, ThePlatformsFilesReportTheirData) {
  ScratchDir dir;
  const std::string path = dir / "holes";
  MakeFileWithHoles(path);
  std::unique_ptr<File> file;
  ASSERT_EQ(vhd_env::DefaultEnv().Open(path, FileAccess::kReadOnly, &file), kOk);
  const std::vector<Range> ranges = DataRanges(*file);
  EXPECT_TRUE(Covered(ranges, 0, 64 * kKiB));
  EXPECT_TRUE(Covered(ranges, kMiB, kMiB + 64 * kKiB));
  ExpectOnlyZerosOutside(*file, ranges);
  uint64_t begin = 1, end = 1;
  EXPECT_EQ(file->FindData(4 * kMiB, &begin, &end), kOk);
  EXPECT_EQ(begin, 4 * kMiB) << "at the end";
  EXPECT_EQ(end, 4 * kMiB);
  EXPECT_EQ(file->FindData(5 * kMiB, &begin, &end), kOk);
  EXPECT_EQ(begin, 5 * kMiB) << "past the end";
  EXPECT_EQ(end, 5 * kMiB);
#ifdef _WIN32
  // The Windows environment reports no holes: the above is all there is.
#else
  if (!ktvhd_test::KeepsHoles(dir.path())) {
    GTEST_SKIP() << kNeedsHoles << "the scratch folder's file system reports no holes";
  }
  EXPECT_FALSE(Touched(ranges, 512 * kKiB, 768 * kKiB)) << "the first hole";
  EXPECT_FALSE(Touched(ranges, 2 * kMiB, 4 * kMiB)) << "the hole at the end";
#endif
}

TEST(FileData, TheFaultDoubleReportsWhatAReaderSees) {
  // Its unsynced writes are data, bytes a truncation cut off since the
  // last sync are zeros, and the inner file's holes stay holes.
  ScratchDir dir;
  const std::string path = dir / "holes";
  MakeFileWithHoles(path);
  FaultInjectingEnv env(vhd_env::DefaultEnv());
  std::unique_ptr<File> file;
  ASSERT_EQ(env.Open(path, FileAccess::kReadWrite, &file), kOk);
  const std::vector<uint8_t> data = Pattern(4 * kKiB, 3);
  ASSERT_EQ(file->WriteAt(3 * kMiB, data.data(), data.size()), kOk);
  ASSERT_EQ(file->Truncate(kMiB + 4 * kKiB), kOk);
  ASSERT_EQ(file->Truncate(4 * kMiB), kOk);
  ASSERT_EQ(file->WriteAt(3 * kMiB + 8 * kKiB, data.data(), data.size()), kOk);
  std::vector<Range> ranges = DataRanges(*file);
  EXPECT_TRUE(Covered(ranges, 0, 64 * kKiB));
  EXPECT_TRUE(Covered(ranges, kMiB, kMiB + 4 * kKiB));
  EXPECT_FALSE(Touched(ranges, kMiB + 4 * kKiB, 3 * kMiB + 8 * kKiB))
      << "cut off, then the file grew again: zeros, whatever the inner file holds";
  EXPECT_TRUE(Covered(ranges, 3 * kMiB + 8 * kKiB, 3 * kMiB + 12 * kKiB));
  ExpectOnlyZerosOutside(*file, ranges);
  ASSERT_EQ(file->Sync(), kOk);
  ranges = DataRanges(*file);
  EXPECT_TRUE(Covered(ranges, 3 * kMiB + 8 * kKiB, 3 * kMiB + 12 * kKiB)) << "after the sync";
  ExpectOnlyZerosOutside(*file, ranges);
}

}  // namespace
}  // namespace vhd_test
