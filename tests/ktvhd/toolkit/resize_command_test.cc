// ktvhd resize: growth and shrinking of fixed and dynamic disks as text and
// JSON, each result compared by qemu-img with a raw reference made without
// the engine; refusals (data past the new end, a differencing disk, a disk
// with children, a disk another writer holds) with exit 1 and the file
// unchanged; sizes out of the limits with exit 2.
#include <gtest/gtest.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "ktvhd_test/environment.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"
#include "vhd/image.h"
#include "vhd_env/default_env.h"

namespace ktvhd_test {

using vhd_test::FileSize;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::OpenForWriting;
using vhd_test::ReadAll;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteAll;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

constexpr uint64_t kMiB = 1ull << 20;

// Tests write a disk through the engine, resize it with the tool and have qemu-img compare it with
// a raw file built without the engine. The raw file has one fixed name, so WriteReference has to
// run with the new size before ExpectSameAsReference, and again for a further resize.
class ResizeCommand : public ::testing::Test {
 protected:
  // A 4 MiB disk with data at 0 and at 3 MiB.
  std::string MakeWrittenDisk(const std::string& name, vhd::DiskType type,
                              uint32_t block_size = 0) {
    const std::string disk = dir_ / name;
    MakeDisk(disk, 4 * kMiB, type, block_size);
    WriteThrough(disk, 0, Pattern(8192, 1));
    WriteThrough(disk, 3 * kMiB, Pattern(4096, 2));
    return disk;
  }
  // What that disk reads as at `size`, written with plain file writes.
  void WriteReference(uint64_t size) {
    // size must be at least 3 MiB + 4096, or the second copy would run past the vector. The
    // offsets and patterns repeat those of MakeWrittenDisk; change them together.
    std::vector<uint8_t> raw(size, 0);
    std::memcpy(raw.data(), Pattern(8192, 1).data(), 8192);
    std::memcpy(raw.data() + 3 * kMiB, Pattern(4096, 2).data(), 4096);
    WriteAll(dir_ / "reference.raw", raw);
  }
  void ExpectSameAsReference(const std::string& disk) {
    if (!HaveTool("qemu-img")) {
      // A missing tool leaves out this comparison only; the rest of the test still counts.
      KTVHD_LEFT_OUT(kNeedsTool << "qemu-img is not installed: not compared with the reference");
      return;
    }
    // Without its strict mode, qemu-img accepts images of different length if the extra part is
    // zeros, so this shows that the contents agree; the new size is checked through the tool's
    // output or the file size.
    ToolResult compare =
        RunTool({"qemu-img", "compare", "-f", "raw", "-F", "vpc", dir_ / "reference.raw", disk});
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
  }
  void ExpectVhdiinfoType(const std::string& disk, const char* type) {
    if (!HaveTool("vhdiinfo")) {
      KTVHD_LEFT_OUT(kNeedsTool << "vhdiinfo is not installed: the type was not read back");
      return;
    }
    ToolResult info = RunTool({"vhdiinfo", disk});
    // The two tabs are part of vhdiinfo's own layout, so the text has to match them exactly.
    EXPECT_NE(info.output.find(std::string("Disk type\t\t: ") + type), std::string::npos)
        << info.output;
  }
  ScratchDir dir_;
};

TEST_F(ResizeCommand, GrowsADynamicDiskMovingBlocksAndSaysSo) {
  // 4 KiB blocks: 1024 entries fill the table's room; 12 MiB needs 3072.
  const std::string disk = MakeWrittenDisk("disk.vhd", vhd::DiskType::kDynamic, 4096);
  // The table grows from 1024 * 4 to 3072 * 4 bytes and then ends at 1536 + 12288 = 13824 instead
  // of 5632. Blocks take 512 + 4096 = 4608 bytes, so the three written ones start at 5632, 10240
  // and 14848: the first two are in the way, the third is not, hence "2 blocks moved".
  WriteReference(12 * kMiB);
  // Has to be taken before the resize, as the report names both sizes.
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
  ToolRun run = RunKtvhd({"resize", disk, "6291456B", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A fixed disk is its data and a 512-byte footer: 4194304 + 512 = 4194816 before and 6291456 +
  // 512 = 6291968 after. It has no block table, so no blocks are moved or released.
  EXPECT_EQ(run.out, "{\"ok\":true,\"disk\":\"" + disk +
                         "\",\"type\":\"fixed\",\"old_size\":4194304,\"new_size\":6291456,"
                         "\"requested_size\":6291456,\"moved_blocks\":0,\"released_blocks\":0,\"file_size_before\":4194816,"
                         "\"file_size_after\":6291968}\n");
  ExpectSameAsReference(disk);
  ExpectVhdiinfoType(disk, "Fixed");

  // Down to just past the data: a bare number counts mebibytes.
  WriteReference(4 * kMiB);
  run = RunKtvhd({"resize", disk, "4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The file itself must get shorter, with the footer now right behind the 4 MiB of data.
  EXPECT_EQ(FileSize(disk), 4 * kMiB + 512);
  ExpectSameAsReference(disk);
}

TEST_F(ResizeCommand, ShrinkOverDataIsRefusedNamingTheOffset) {
  const std::string disk = MakeWrittenDisk("disk.vhd", vhd::DiskType::kDynamic);
  const std::vector<uint8_t> before = ReadAll(disk);
  // 3 MiB is the smallest size the tool takes, so it passes the usage check, and the refusal comes
  // from the data that begins exactly at the new end.
  ToolRun run = RunKtvhd({"resize", disk, "3M"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ktvhd resize: cannot resize " + disk +
                         " to 3145728 bytes: error 3225026597 (0xC03A0025, "
                         "ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA): it holds data at offset 3 MiB "
                         "(3145728 bytes), past the new end at 3145728: a shrink only cuts off "
                         "space that reads as zeros\n");
  EXPECT_TRUE(ReadAll(disk) == before);
  run = RunKtvhd({"resize", disk, "3M", "--json"});
  EXPECT_EQ(run.exit_code, 1);
  // With --json the failure is reported on standard output, which stays empty in the text form.
  EXPECT_NE(run.out.find("\"name\":\"ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA\""), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.rfind("{\"ok\":false,", 0), 0u) << run.out;
}

TEST_F(ResizeCommand, ADifferencingDiskAndADiskWithChildrenAreRefused) {
  const std::string base = dir_ / "base.vhd", child = dir_ / "child.vhd";
  MakeDisk(base, 4 * kMiB);
  MakeChild(child, base);
  const std::vector<uint8_t> base_before = ReadAll(base), child_before = ReadAll(child);
  // The error must be printed even under --quiet.
  ToolRun run = RunKtvhd({"resize", child, "8M", "--quiet"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ERROR_VHD_INVALID_TYPE): it is a differencing disk, which has its "
                         "parent's size and cannot be resized on its own"),
            std::string::npos)
      << run.err;
  run = RunKtvhd({"resize", base, "8M"});
  EXPECT_EQ(run.exit_code, 1);
  // Only the base is named on the command line; the tool has to find the child that depends on it
  // by itself.
  EXPECT_EQ(run.err, "ktvhd resize: cannot resize " + base + ": " + child +
                         " records it as the parent, with its size, and would no longer open; "
                         "give --force to resize it anyway\n");
  // Both refusals are checked here, before --force really changes the base.
  EXPECT_TRUE(ReadAll(base) == base_before);
  EXPECT_TRUE(ReadAll(child) == child_before);

  run = RunKtvhd({"resize", base, "8M", "--force"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err,
            "ktvhd resize: warning: " + child + " no longer opens: it records the old size\n");
  std::unique_ptr<vhd::Chain> chain;
  // Shows that the warning is true: the child records 4 MiB while its parent now has 8 MiB, so
  // opening the chain fails.
  EXPECT_EQ(vhd::Chain::Open(vhd_env::DefaultEnv(), child, vhd::ChainOpenOptions(), &chain),
            vhd::kChildParentSizeMismatch);
}

TEST_F(ResizeCommand, ADiskAnotherWriterHoldsIsRefused) {
  const std::string disk = dir_ / "disk.vhd";
  MakeDisk(disk, 4 * kMiB);
  // The disk stays open for writing as long as holder lives, so it has to outlast the run of the
  // tool.
  std::unique_ptr<vhd::Chain> holder = OpenForWriting(disk);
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
  // Values at both limits and malformed ones: 3145727B and 3145729B are one byte either side of 3
  // MiB and not whole sectors, 2041G is 1 GiB over the maximum, and 12Q has an unknown unit.
  for (const char* size : {"2M", "3145727B", "3145729B", "2041G", "3T", "0", "12Q"}) {
    SCOPED_TRACE(size);
    ToolRun run = RunKtvhd({"resize", disk, size});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("SIZE takes whole sectors (a multiple of 512 bytes) from 3 MiB to "
                           "2040 GiB"),
              std::string::npos)
        << run.err;
  }
  // A leading minus means "smaller by", so this asks a 4 MiB disk to shrink to nothing.
  EXPECT_EQ(RunKtvhd({"resize", disk, "-4M"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"resize", disk, ""}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"resize", disk}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"resize", disk, "8M", "9M"}).exit_code, 2);
  EXPECT_TRUE(ReadAll(disk) == before);
  // Asking for the size the disk already has is a success that says so, not an error.
  ToolRun same = RunKtvhd({"resize", disk, "4M"});
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out, disk + " already has 4 MiB (4194304 bytes): nothing changed\n");
}

// The size qemu-img and vhdiinfo read, as their text gives it.
uint64_t QemuSize(const std::string& disk) {
  // The 16 skipped below is the length of the searched key with its colon and space; stoull then
  // stops at the first character that is no digit. A missing key gives 0, which matches no size a
  // test expects.
  ToolResult info = RunTool({"qemu-img", "info", "-f", "vpc", "--output=json", disk});
  const size_t at = info.output.find("\"virtual-size\": ");
  return at == std::string::npos ? 0 : std::stoull(info.output.substr(at + 16));
}
uint64_t VhdiinfoSize(const std::string& disk) {
  ToolResult info = RunTool({"vhdiinfo", disk});
  const size_t at = info.output.find("Media size");
  // The exact byte count stands in parentheses on the media size line, so the number is read from
  // the first one after that label.
  const size_t open = info.output.find('(', at);
  return at == std::string::npos || open == std::string::npos
             ? 0
             : std::stoull(info.output.substr(open + 1));
}

// Disks qemu-img made (creator "qemu": qemu takes their size from the
// geometry) and our own ("win ": from the size field), resized by sizes
// that are and are not whole cylinders, absolute and relative: after every
// step qemu-img and vhdiinfo read the size the tool reports, which is the
// size asked for, or for qemu's disks the next one the geometry expresses.
TEST_F(ResizeCommand, EveryReaderSeesTheSizeReported) {
  // Half of the disks are made by qemu-img and every check reads through it, so without it the
  // whole test is skipped; without vhdiinfo only that reader is left out.
  if (!HaveTool("qemu-img"))
    GTEST_SKIP() << kNeedsTool << "qemu-img is not installed (Debian: qemu-utils)";
  const bool have_vhdiinfo = HaveTool("vhdiinfo");
  if (!have_vhdiinfo) {
    KTVHD_LEFT_OUT(kNeedsTool << "vhdiinfo is not installed (libvhdi-utils): not asked");
  }
  // In the rows, asked 0 means a relative size worked out in the loop, and qemu_disk_size 0 means
  // that only a range can be checked. Rounding goes up to whole cylinders: 100M is 204800 sectors,
  // 1003.9 cylinders of 204, so 1004 * 204 * 512 = 104865792; 2G is 4194304 sectors, 4161.02
  // cylinders of 1008, so 4162 * 1008 * 512 = 2147991552.
  struct Step {
    const char* size;
    uint64_t asked;  // what SIZE means from the size before
    uint64_t qemu_disk_size;  // what a qemu-made disk gets
  };
  // 100M is 1003.x cylinders of 12 heads and 17 sectors: 1004 cylinders.
  const Step steps[] = {
      {"100M", 100 * kMiB, 104865792},
      {"2G", 2048 * kMiB, 2147991552},   // 4161 cylinders of 16 x 63
      {"-1G", 0, 0},                     // from whatever the step before gave
      {"+8M", 0, 0},
      {"104865792B", 104865792, 104865792},  // already whole cylinders
      {"200G", 200ull << 30, 200ull << 30},  // past the largest geometry
  };
  // No data is written to these disks, so the steps that shrink them are not refused.
  for (const bool qemu_made : {true, false}) {
    for (const char* type : {"dynamic", "fixed"}) {
      SCOPED_TRACE(std::string(qemu_made ? "qemu-img's " : "our ") + type + " disk");
      const std::string disk = dir_ / (std::string(qemu_made ? "qemu-" : "own-") + type + ".vhd");
      if (qemu_made) {
        ToolResult made = RunTool({"qemu-img", "create", "-q", "-f", "vpc", "-o",
                                   std::string("subformat=") + type, disk, "64M"});
        ASSERT_EQ(made.exit_code, 0) << made.output;
      } else {
        MakeDisk(disk, 64 * kMiB,
                 std::string(type) == "fixed" ? vhd::DiskType::kFixed : vhd::DiskType::kDynamic);
      }
      uint64_t size = QemuSize(disk);
      for (const Step& step : steps) {
        // A fixed disk takes up its full size in the file, so 200 GiB is tried on the dynamic
        // disks only. It is the last step, so no relative size depends on it.
        if (std::string(type) == "fixed" && step.asked == (200ull << 30)) continue;
        SCOPED_TRACE(step.size);
        uint64_t asked = step.asked;
        // The amounts repeat the "-1G" and "+8M" rows; a changed row needs the same change here.
        if (step.size[0] == '-') asked = size - (1ull << 30);
        if (step.size[0] == '+') asked = size + 8 * kMiB;
        ToolRun run = RunKtvhd({"resize", disk, step.size, "--json"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const size_t at = run.out.find("\"new_size\":");
        ASSERT_NE(at, std::string::npos) << run.out;
        const uint64_t reported = std::stoull(run.out.substr(at + 11));
        // requested_size keeps what was asked for even where new_size was rounded up.
        EXPECT_NE(run.out.find("\"requested_size\":" + std::to_string(asked) + ","),
                  std::string::npos)
            << run.out;
        // Our own disks, and sizes that qemu's geometry expresses as they are, must come out
        // exactly as asked.
        if (!qemu_made || step.qemu_disk_size == asked) {
          EXPECT_EQ(reported, asked);
        } else if (step.qemu_disk_size != 0) {
          EXPECT_EQ(reported, step.qemu_disk_size);
        } else {
          EXPECT_GE(reported, asked);
          // Rounding up adds less than one cylinder, at most 63 * 16 * 512 = 516096 bytes in the
          // largest geometry of these steps.
          EXPECT_LT(reported, asked + 63 * 16 * 512);
        }
        EXPECT_EQ(QemuSize(disk), reported);
        if (have_vhdiinfo) {
          EXPECT_EQ(VhdiinfoSize(disk), reported);
        }
        // Relative steps count from the size reached, not the one asked for: on a qemu disk "-1G"
        // after "2G" asks for 2147991552 - 1073741824 = 1074249728 bytes.
        size = reported;
      }
    }
  }
  // Told to keep the exact size, qemu then reads it rounded down.
  const std::string disk = dir_ / "qemu-exact.vhd";
  ASSERT_EQ(RunTool({"qemu-img", "create", "-q", "-f", "vpc", disk, "64M"}).exit_code, 0);
  ToolRun exact = RunKtvhd({"resize", disk, "100M", "--exact-size"});
  ASSERT_EQ(exact.exit_code, 0) << exact.err;
  EXPECT_EQ(exact.out.find("rounded up"), std::string::npos) << exact.out;
  // 1003 whole cylinders, 1003 * 12 * 17 * 512 bytes, which is less than the 104857600 asked for;
  // rounding up by default avoids this loss.
  EXPECT_EQ(QemuSize(disk), 104761344u);
  // The same size again without --exact-size is not taken as "nothing changed": the disk is now
  // rounded up, and the output has to give the reason.
  ToolRun rounded = RunKtvhd({"resize", disk, "100M"});
  ASSERT_EQ(rounded.exit_code, 0) << rounded.err;
  EXPECT_NE(rounded.out.find("rounded up from 100 MiB (104857600 bytes): readers of a disk whose "
                             "creator is \"qemu\""),
            std::string::npos)
      << rounded.out;
}

}  // namespace
}  // namespace ktvhd_test
