// ktvhd resize: growth and shrinking of fixed and dynamic disks as text and
// JSON, each result compared by qemu-img with a raw reference made without
// the engine; refusals (data past the new end, a differencing disk, a disk
// with children, a disk another writer holds) with exit 1 and the file
// unchanged; sizes out of the limits with exit 2.
#include <gtest/gtest.h>

#include <cstring>

#include "support/engine_helpers.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/scratch_dir.h"
#include "support/tools.h"
#include "tool_process.h"
#include "vhd/image.h"
#include "vhd/posix_env.h"

namespace ktvhd_test {
namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

// Sizes are built from this 64-bit constant, so products such as 12 * kMiB are computed in 64
// bits.
constexpr uint64_t kMiB = 1ull << 20;

// Tests pair MakeWrittenDisk with WriteReference, which must run before ExpectSameAsReference
// because that reads the file it leaves behind. The two write the same patterns at the same
// offsets and have to be changed together.
class ResizeCommand : public ::testing::Test {
 protected:
  // A 4 MiB disk with data at 0 and at 3 MiB.
  std::string MakeWrittenDisk(const std::string& name, vhd::DiskType type,
                              uint32_t block_size = 0) {
    const std::string disk = dir_ / name;
    MakeDisk(disk, 4 * kMiB, type, block_size);
    WriteThrough(disk, 0, Pattern(8192, 1));
    // This data ends at 3 MiB + 4096 bytes, which is the smallest size a shrink could reach
    // without cutting into it.
    WriteThrough(disk, 3 * kMiB, Pattern(4096, 2));
    return disk;
  }
  // What that disk reads as at `size`, written with plain file writes.
  void WriteReference(uint64_t size) {
    // The size must be at least 3 MiB + 4096, or the second copy would run past the end of the
    // vector. Everything outside the two patterns stays zero, as grown space has to read.
    std::vector<uint8_t> raw(size, 0);
    std::memcpy(raw.data(), Pattern(8192, 1).data(), 8192);
    std::memcpy(raw.data() + 3 * kMiB, Pattern(4096, 2).data(), 4096);
    WriteAll(dir_ / "reference.raw", raw);
  }
  void ExpectSameAsReference(const std::string& disk) {
    // Without the tool the comparison is skipped and the test still passes on its other checks.
    if (!HaveTool("qemu-img")) return;
    ToolResult compare =
        RunTool({"qemu-img", "compare", "-f", "raw", "-F", "vpc", dir_ / "reference.raw", disk});
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
  }
  void ExpectVhdiinfoType(const std::string& disk, const char* type) {
    if (!HaveTool("vhdiinfo")) return;
    ToolResult info = RunTool({"vhdiinfo", disk});
    EXPECT_NE(info.output.find(std::string("Disk type\t\t: ") + type), std::string::npos)
        << info.output;
  }
  ScratchDir dir_;
};

TEST_F(ResizeCommand, GrowsADynamicDiskMovingBlocksAndSaysSo) {
  // 4 KiB blocks: 1024 entries fill the table's room; 12 MiB needs 3072.
  const std::string disk = MakeWrittenDisk("disk.vhd", vhd::DiskType::kDynamic, 4096);
  // The table grows from 1024 * 4 = 4096 to 3072 * 4 = 12288 bytes and then ends at 1536 + 12288 =
  // 13824. Blocks take 512 + 4096 = 4608 bytes each and start at 5632, 10240 and 14848, so the
  // first two are in the way and the third can stay.
  WriteReference(12 * kMiB);
  // Must be read before the command runs; the size afterwards is read while the expected text is
  // put together.
  const uint64_t before = FileSize(disk);
  ToolRun run = RunKtvhd({"resize", disk, "12M"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "resized " + disk +
                         " (dynamic) from 4 MiB (4194304 bytes) to 12 MiB (12582912 bytes)\n"
                         "file: " +
                         std::to_string(before) + " bytes before, " +
                         std::to_string(FileSize(disk)) +
                         " after; 2 blocks moved to make room for the longer block table\n");
  EXPECT_EQ(run.err, "");
  ExpectSameAsReference(disk);
  ExpectVhdiinfoType(disk, "Dynamic");
}

TEST_F(ResizeCommand, GrowsAndShrinksAFixedDiskAsJson) {
  const std::string disk = MakeWrittenDisk("fixed.vhd", vhd::DiskType::kFixed);
  WriteReference(6 * kMiB);
  // The B suffix gives the size in bytes, here 6 MiB. A fixed disk's file is its data plus a
  // 512-byte footer, hence 4194304 + 512 = 4194816 before and 6291456 + 512 = 6291968 after.
  ToolRun run = RunKtvhd({"resize", disk, "6291456B", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":true,\"disk\":\"" + disk +
                         "\",\"type\":\"fixed\",\"old_size\":4194304,\"new_size\":6291456,"
                         "\"moved_blocks\":0,\"released_blocks\":0,\"file_size_before\":4194816,"
                         "\"file_size_after\":6291968}\n");
  ExpectSameAsReference(disk);
  ExpectVhdiinfoType(disk, "Fixed");

  // Down to just past the data: a bare number counts mebibytes.
  WriteReference(4 * kMiB);
  // The part cut off, from 4 to 6 MiB, was only added by the growth and reads as zeros, so this
  // shrink is allowed.
  run = RunKtvhd({"resize", disk, "4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FileSize(disk), 4 * kMiB + 512);
  ExpectSameAsReference(disk);
}

TEST_F(ResizeCommand, ShrinkOverDataIsRefusedNamingTheOffset) {
  const std::string disk = MakeWrittenDisk("disk.vhd", vhd::DiskType::kDynamic);
  const std::vector<uint8_t> before = ReadAll(disk);
  // 3 MiB is itself a permitted size, so the refusal comes from the data alone: its first byte
  // sits exactly at the new end and would be the first one lost.
  ToolRun run = RunKtvhd({"resize", disk, "3M"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ktvhd resize: cannot resize " + disk +
                         " to 3145728 bytes: error 3225026597 (0xC03A0025, "
                         "ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA): it holds data at offset 3 MiB "
                         "(3145728 bytes), past the new end at 3145728: a shrink only cuts off "
                         "space that reads as zeros\n");
  EXPECT_TRUE(ReadAll(disk) == before);
  // With --json the failure is reported as an object on standard output, while the text form above
  // leaves that empty and uses standard error.
  run = RunKtvhd({"resize", disk, "3M", "--json"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("\"name\":\"ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA\""), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.rfind("{\"ok\":false,", 0), 0u) << run.out;
}

TEST_F(ResizeCommand, ADifferencingDiskAndADiskWithChildrenAreRefused) {
  const std::string base = dir_ / "base.vhd", child = dir_ / "child.vhd";
  MakeDisk(base, 4 * kMiB);
  MakeChild(child, base);
  const std::vector<uint8_t> base_before = ReadAll(base), child_before = ReadAll(child);
  // --quiet does not silence the reason for a refusal.
  ToolRun run = RunKtvhd({"resize", child, "8M", "--quiet"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ERROR_VHD_INVALID_TYPE): it is a differencing disk, which has its "
                         "parent's size and cannot be resized on its own"),
            std::string::npos)
      << run.err;
  // The base could be resized by itself, but the child has its size on record. The command names
  // that child and leaves both files alone until --force is given.
  run = RunKtvhd({"resize", base, "8M"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ktvhd resize: cannot resize " + base + ": " + child +
                         " records it as the parent, with its size, and would no longer open; "
                         "give --force to resize it anyway\n");
  EXPECT_TRUE(ReadAll(base) == base_before);
  EXPECT_TRUE(ReadAll(child) == child_before);

  run = RunKtvhd({"resize", base, "8M", "--force"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Forced, the same finding becomes a warning and the exit code is 0.
  EXPECT_EQ(run.err,
            "ktvhd resize: warning: " + child + " no longer opens: it records the old size\n");
  std::unique_ptr<vhd::Chain> chain;
  // Confirms the warning: opening the child's chain now fails on the size it recorded.
  EXPECT_EQ(vhd::Chain::Open(vhd::DefaultEnv(), child, vhd::ChainOpenOptions(), &chain),
            ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH);
}

TEST_F(ResizeCommand, ADiskAnotherWriterHoldsIsRefused) {
  const std::string disk = dir_ / "disk.vhd";
  MakeDisk(disk, 4 * kMiB);
  // Not used again, but it has to live until the end of the test, since the open chain is what
  // keeps the file held.
  std::unique_ptr<vhd::Chain> holder = OpenForWriting(disk);
  // Read after the holder has opened the disk, so the comparison covers only what the command did.
  const std::vector<uint8_t> before = ReadAll(disk);
  ToolRun run = RunKtvhd({"resize", disk, "8M"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(
      run.err.find("ktvhd resize: cannot resize " + disk + ": error 32 (ERROR_SHARING_VIOLATION)"),
      std::string::npos)
      << run.err;
  EXPECT_TRUE(ReadAll(disk) == before);
}

TEST_F(ResizeCommand, SizesOutsideTheLimitsAreBadUsage) {
  const std::string disk = dir_ / "disk.vhd";
  MakeDisk(disk, 4 * kMiB);
  const std::vector<uint8_t> before = ReadAll(disk);
  // In turn: below the minimum, one byte under 3 MiB, one byte over it and so no whole sector,
  // above 2040 GiB twice, zero, and an unknown suffix.
  for (const char* size : {"2M", "3145727B", "3145729B", "2041G", "3T", "0", "12Q"}) {
    SCOPED_TRACE(size);
    ToolRun run = RunKtvhd({"resize", disk, size});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("SIZE takes whole sectors (a multiple of 512 bytes) from 3 MiB to "
                           "2040 GiB"),
              std::string::npos)
        << run.err;
  }
  // For these only the exit code is checked: a size that looks like an option, an empty one, a
  // missing one and one argument too many.
  EXPECT_EQ(RunKtvhd({"resize", disk, "-4M"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"resize", disk, ""}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"resize", disk}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"resize", disk, "8M", "9M"}).exit_code, 2);
  EXPECT_TRUE(ReadAll(disk) == before);
  // Asking for the present size is a success, not bad usage, and gets a message of its own.
  ToolRun same = RunKtvhd({"resize", disk, "4M"});
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out, disk + " already has 4 MiB (4194304 bytes): nothing changed\n");
}

}  // namespace
}  // namespace ktvhd_test
