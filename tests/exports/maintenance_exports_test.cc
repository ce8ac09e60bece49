// Merge and compaction through the library's exports (KTVHD_Merge,
// KTVHD_Compact, which attaches the disk read-only while it compacts).
// Attachments are machine-wide, so these tests run one at a time and never
// beside the other attaching binaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ktvhd.h"
#include "ktvhd_platform.h"
#include "attach_test/attach_environment.h"
#include "attach_test/maintenance.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/wide_text.h"

namespace ktvhd_test {

using attach_test::kBlock;
using attach_test::kMiB;
using ktvhd_test::Wide;
using vhd_test::DiskView;
using vhd_test::FileSize;
using vhd_test::MakeChild;
using vhd_test::MakeChildWithBlockSize;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::WriteThrough;

namespace {

// What one export call printed on standard output.
class StandardOutput {
 public:
  StandardOutput() {
    fflush(stdout);
    saved_ = dup(1);
    file_ = tmpfile();
    dup2(fileno(file_), 1);
  }
  std::string Finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string text;
    rewind(file_);
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, n);
    fclose(file_);
    return text;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

TEST(Exports, MergeAndCompactWorkThroughTheLibrary) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(2 * kMiB, 1));
  MakeChildWithBlockSize(child, base, kBlock);
  WriteThrough(child, kMiB, Pattern(2 * kMiB, 2, 2048));
  WriteThrough(child, 5 * kMiB, std::vector<uint8_t>(kBlock, 0));
  std::vector<uint8_t> child_view = DiskView(child);

  StandardOutput merge_output;
  EXPECT_EQ(KTVHD_Merge(Wide(child).c_str(), 1), 1);
  EXPECT_EQ(merge_output.Finish(), "");
  EXPECT_TRUE(DiskView(base) == child_view);

  const uint64_t size = FileSize(base);
  StandardOutput compact_output;
  EXPECT_EQ(KTVHD_Compact(Wide(base).c_str()), 1);
  std::string printed = compact_output.Finish();
  if (attach_test::AttachUnavailableReason().empty()) {
    EXPECT_EQ(printed, "") << "attached read-only for the compaction";
  } else {
    EXPECT_NE(printed.find("[KT-VHD]AttachVirtualDisk(" + base + ") error("), std::string::npos)
        << printed;
  }
  EXPECT_EQ(FileSize(base), size - (512 + kBlock)) << "the zero block merged in is gone";
  EXPECT_TRUE(DiskView(base) == child_view);
}

TEST(Exports, FailuresAreReportedWithTheServiceCode) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd", fixed = dir / "fixed.vhd";
  MakeDisk(base, 4 * kMiB);
  MakeChild(child, base);
  MakeDisk(fixed, 4 * kMiB, vhd::DiskType::kFixed);

  StandardOutput merge_output;
  EXPECT_EQ(KTVHD_Merge(Wide(child).c_str(), 2), 0);
  EXPECT_NE(merge_output.Finish().find("[KT-VHD]MergeVirtualDisk(" + child + ") error(87)"),
            std::string::npos);

  std::vector<uint8_t> before = ReadAll(fixed);
  StandardOutput compact_output;
  EXPECT_EQ(KTVHD_Compact(Wide(fixed).c_str()), 0);
  EXPECT_NE(compact_output.Finish().find("[KT-VHD]CompactVirtualDisk(" + fixed + ") error(" +
                                         std::to_string(ERROR_VHD_INVALID_TYPE) + ")"),
            std::string::npos);
  EXPECT_TRUE(ReadAll(fixed) == before);
}

}  // namespace
}  // namespace ktvhd_test
