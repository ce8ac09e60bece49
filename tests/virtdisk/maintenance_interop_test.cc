// Merge and compaction checked by independent VHD readers: qemu-img and
// qemu-io (qemu-utils), vhdimount (libvhdi-utils).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/utf.h"
#include "ktvhd_platform.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"

namespace ktvhd_test {

using vhd_test::DiskView;
using vhd_test::FileSize;
using vhd_test::FooterProblems;
using vhd_test::MakeChildWithBlockSize;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteAll;
using vhd_test::WriteThrough;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

#define REQUIRE_TOOL(name) \
  if (!HaveTool(name))     \
  GTEST_SKIP() << kNeedsTool << name << " is not installed (Debian: qemu-utils / libvhdi-utils)"

// Opens the disk through the service and merges or compacts it.
DWORD ServiceCall(const std::string& path, bool merge) {
  VIRTUAL_STORAGE_TYPE type = {VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
                               VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
  OPEN_VIRTUAL_DISK_PARAMETERS open = {};
  open.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  open.Version1.RWDepth = merge ? 2 : 1;
  std::u16string wide;
  base::Utf8ToUtf16(path, &wide);
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD code =
      OpenVirtualDisk(&type, reinterpret_cast<PCWSTR>(wide.c_str()), VIRTUAL_DISK_ACCESS_METAOPS,
                      OPEN_VIRTUAL_DISK_FLAG_NONE, &open, &handle);
  if (code != ERROR_SUCCESS) return code;
  if (merge) {
    MERGE_VIRTUAL_DISK_PARAMETERS parameters = {};
    parameters.Version = MERGE_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.MergeDepth = 1;
    code = MergeVirtualDisk(handle, MERGE_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
  } else {
    COMPACT_VIRTUAL_DISK_PARAMETERS parameters = {};
    parameters.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
    code = CompactVirtualDisk(handle, COMPACT_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
  }
  CloseHandle(handle);
  return code;
}

std::vector<uint8_t> QemuRaw(const ScratchDir& dir, const std::string& image) {
  std::string raw = dir / "qemu.raw";
  unlink(raw.c_str());
  ToolResult r = RunTool({"qemu-img", "convert", "-f", "vpc", "-O", "raw", image, raw});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<uint8_t> bytes = r.exit_code == 0 ? ReadAll(raw) : std::vector<uint8_t>();
  unlink(raw.c_str());
  return bytes;
}

bool CanMountWithVhdimount(std::string* why) {
  if (!HaveTool("vhdimount") || !HaveTool("fusermount3")) {
    *why = std::string(kNeedsTool) +
           "vhdimount or fusermount3 is not installed (Debian: libvhdi-utils, fuse3)";
  } else if (!IsRoot()) {
    *why = std::string(kNeedsRoot) + "vhdimount needs root";
  } else if (!HaveFuse()) {
    *why = std::string(kNeedsFuse) + "vhdimount needs /dev/fuse";
  }
  return why->empty();
}

// The merged view of the child as vhdimount shows it (its last level).
std::vector<uint8_t> VhdimountView(const ScratchDir& dir, const std::string& child, int levels) {
  std::string mount_point = dir / "mnt";
  mkdir(mount_point.c_str(), 0700);
  ToolResult mounted = RunTool({"vhdimount", child, mount_point});
  EXPECT_EQ(mounted.exit_code, 0) << mounted.output;
  if (mounted.exit_code != 0) return {};
  struct Unmount {
    std::string at;
    ~Unmount() { RunTool({"fusermount3", "-u", at}); }
  } unmount{mount_point};
  return ReadAll(mount_point + "/vhdi" + std::to_string(levels));
}

struct MergeCase {
  const char* what;
  vhd::DiskType type;
  uint32_t block_size;
};

const MergeCase kMergeCases[] = {
    {"dynamic, 2 MiB blocks", vhd::DiskType::kDynamic, 0},
    {"dynamic, 512 KiB blocks", vhd::DiskType::kDynamic, 512u << 10},
    {"fixed", vhd::DiskType::kFixed, 0},
};

constexpr uint64_t kMergeDiskSize = 16 * kMiB;

// base.vhd of the case's kind, with child.vhd over it, both written by us.
// 4 KiB-aligned runs only: vhdimount misreads a differencing disk's runs
// that end inside a bitmap byte.
void BuildMergeChain(const ScratchDir& dir, const MergeCase& c) {
  MakeDisk(dir / "base.vhd", kMergeDiskSize, c.type, c.block_size);
  WriteThrough(dir / "base.vhd", 0, Pattern(6 * kMiB, 1));
  MakeChildWithBlockSize(dir / "child.vhd", dir / "base.vhd", 0);
  WriteThrough(dir / "child.vhd", kMiB + 4096, Pattern(8192, 2, 2056));
  WriteThrough(dir / "child.vhd", 4 * kMiB, Pattern(2 * kMiB, 3, 8192));
  WriteThrough(dir / "child.vhd", 9 * kMiB + 12288, Pattern(4096, 4, 18456));
  WriteThrough(dir / "child.vhd", kMergeDiskSize - 4096,
               Pattern(4096, 5, kMergeDiskSize / 512 - 8));
}

TEST(Interop, MergedTargetConvertsToTheChildsFormerContent) {
  REQUIRE_TOOL("qemu-img");
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    BuildMergeChain(dir, c);
    std::vector<uint8_t> child_view = DiskView(dir / "child.vhd");
    ASSERT_EQ(ServiceCall(dir / "child.vhd", /*merge=*/true), ERROR_SUCCESS);
    EXPECT_TRUE(QemuRaw(dir, dir / "base.vhd") == child_view);
  }
}

TEST(Interop, VhdimountReadsTheChainToBeMergedAsWeDo) {
  std::string why;
  if (!CanMountWithVhdimount(&why)) GTEST_SKIP() << why;
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    BuildMergeChain(dir, c);
    EXPECT_TRUE(VhdimountView(dir, dir / "child.vhd", 2) == DiskView(dir / "child.vhd"));
  }
}

TEST(Interop, CompactedQemuImageConvertsTheSameAndIsNoLargerThanQemusOwn) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  ScratchDir dir;
  std::string image = dir / "q.vhd";
  ToolResult created = RunTool({"qemu-img", "create", "-f", "vpc", image, "64M"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  // Data blocks and zero blocks, the zeros in front, as qemu writes them.
  ToolResult written =
      RunTool({"qemu-io", "-f", "vpc", "-c", "write -P 0 0 2M", "-c", "write -P 0xab 2M 2M", "-c",
               "write -z 8M 2M", "-c", "write -P 0 12M 4k", "-c", "write -P 0xcd 20M 512", "-c",
               "write -P 0x5a 40M 3M", "-c", "write -P 0 62M 2M", image});
  ASSERT_EQ(written.exit_code, 0) << written.output;
  const std::vector<uint8_t> content = QemuRaw(dir, image);
  ASSERT_FALSE(content.empty());
  const uint64_t before = FileSize(image);

  ASSERT_EQ(ServiceCall(image, /*merge=*/false), ERROR_SUCCESS);

  EXPECT_TRUE(QemuRaw(dir, image) == content);
  WriteAll(dir / "content.raw", content);
  std::string theirs = dir / "theirs.vhd";
  ToolResult converted =
      RunTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", dir / "content.raw", theirs});
  ASSERT_EQ(converted.exit_code, 0) << converted.output;
  EXPECT_LT(FileSize(image), before);
  EXPECT_LE(FileSize(image), FileSize(theirs));
  EXPECT_EQ(FooterProblems(image), "");

  // qemu goes on writing the compacted file: a new block at its end.
  ToolResult more = RunTool({"qemu-io", "-f", "vpc", "-c", "write -P 0x77 30M 4k", image});
  ASSERT_EQ(more.exit_code, 0) << more.output;
  std::vector<uint8_t> expected = content;
  std::memset(&expected[30 * kMiB], 0x77, 4096);
  EXPECT_TRUE(QemuRaw(dir, image) == expected);
  EXPECT_TRUE(DiskView(image) == expected) << "and we read what qemu wrote";
}

}  // namespace
}  // namespace ktvhd_test
