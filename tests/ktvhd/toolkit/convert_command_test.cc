// ktvhd convert: raw to dynamic (zero blocks unallocated), a chain to one
// flattened disk, VHD to a sparse raw image, fixed to dynamic and back;
// each result compared by qemu-img against a reference made without the
// engine, and its type and size as vhdiinfo reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"
#include "vhd/chain.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"

namespace ktvhd_test {

using vhd_test::FileExists;
using vhd_test::FileSize;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::ReadThrough;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteAll;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

// Converts images with the ktvhd tool and verifies each result in several independent ways. A test
// builds a source, runs the tool, then opens the result through the engine for its type and size,
// counts allocated blocks through the structural check, and has qemu-img compare the contents with
// a raw reference. Where the outside tools are not installed those comparisons are skipped, and
// the engine's own checks remain. The sources share this 16 MiB size, eight blocks of 2 MiB, which
// the expected block counts and byte totals rest on.
constexpr uint64_t kDiskBytes = 16ull << 20;

uint64_t AllocatedBytes(const std::string& path) {
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
  // space really used, not the file's length. If stat fails the result is the largest uint64_t,
  // which makes an upper-limit test fail instead of passing by accident.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : ~uint64_t{0};
}

class ConvertCommand : public ::testing::Test {
 protected:
  // The raw reference: data in [5 MiB, 8 MiB) and one sector at 12 MiB;
  // everything else zeros (left as holes).
  std::string MakeRaw() {
    std::vector<uint8_t> bytes(kDiskBytes, 0);
    // The data starts at 5 MiB, in the middle of a 2 MiB block, so the conversion has to allocate
    // a block that is only half filled.
    std::vector<uint8_t> data = Pattern(3u << 20, 7);
    std::memcpy(bytes.data() + (5u << 20), data.data(), data.size());
    std::memset(bytes.data() + (12u << 20), 0x5A, 512);
    const std::string path = dir_ / "source.raw";
    WriteAll(path, bytes);
    return path;
  }
  // Compares guest-visible contents, not file bytes: qemu-img reads the reference as raw and the
  // other file in the given format ("vpc" is its name for VHD), and exits 0 only if they are
  // identical.
  void ExpectSameDisk(const std::string& reference, const std::string& vhd_or_raw,
                      const char* format) {
    if (!HaveTool("qemu-img")) {
      KTVHD_LEFT_OUT(kNeedsTool << "qemu-img is not installed: not compared with the reference");
      return;
    }
    ToolResult compare =
        RunTool({"qemu-img", "compare", "-f", "raw", "-F", format, reference, vhd_or_raw});
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
  }
  // Matches vhdiinfo's printed text, tabs included, so a change in that tool's layout would fail
  // here too.
  void ExpectVhdiinfo(const std::string& disk, const char* type, uint64_t size) {
    if (!HaveTool("vhdiinfo")) {
      KTVHD_LEFT_OUT(kNeedsTool << "vhdiinfo is not installed: the type was not read back");
      return;
    }
    ToolResult info = RunTool({"vhdiinfo", disk});
    EXPECT_NE(info.output.find(std::string("Disk type\t\t: ") + type), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("(" + std::to_string(size) + " bytes)"), std::string::npos)
        << info.output;
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
  // Callers must therefore test the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<vhd::Image> OpenImage(const std::string& path) {
    std::unique_ptr<vhd::Image> image;
    EXPECT_EQ(vhd::Image::Open(vhd_env::DefaultEnv(), path, vhd::FileAccess::kReadOnly,
                               vhd::LockMode::kNone, &image),
              vhd::kOk);
    return image;
  }
  // As the structural check counts them.
  uint32_t AllocatedBlocks(const std::string& path) {
    vhd::CheckReport report;
    EXPECT_EQ(vhd::CheckDisk(vhd_env::DefaultEnv(), path, vhd::CheckOptions{}, &report), vhd::kOk);
    EXPECT_TRUE(report.findings.empty()) << path;
    return report.levels.empty() ? 0 : report.levels[0].allocated_blocks;
  }
  ScratchDir dir_;
};

TEST_F(ConvertCommand, RawToDynamicLeavesZeroBlocksUnallocated) {
  const std::string raw = MakeRaw();
  const std::string disk = dir_ / "disk.vhd";
  ToolRun run = RunKtvhd({"convert", raw, disk, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // data_bytes counts whole blocks, not the bytes that differ from zero: three blocks of 2 MiB are
  // 6291456, though the source holds just 3 MiB and one sector of data.
  EXPECT_EQ(run.out,
            "{\"ok\":true,\"source\":\"" + raw + "\",\"source_format\":\"raw\",\"target\":\"" +
                disk +
                "\",\"target_format\":\"vhd\",\"type\":\"dynamic\",\"virtual_size\":16777216,"
                "\"data_bytes\":6291456}\n");
  std::unique_ptr<vhd::Image> image = OpenImage(disk);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->type(), vhd::DiskType::kDynamic);
  EXPECT_EQ(image->virtual_size(), kDiskBytes);
  // Blocks 2 and 3 ([4, 8) MiB) and block 6 (12 MiB): three of eight.
  EXPECT_EQ(AllocatedBlocks(disk), 3u);
  ExpectSameDisk(raw, disk, "vpc");
  ExpectVhdiinfo(disk, "Dynamic", kDiskBytes);
  // The result is built under this temporary name, which must be gone once the conversion has
  // succeeded.
  EXPECT_FALSE(FileExists(disk + ".converting"));
}

TEST_F(ConvertCommand, BlockSizeOfTheResult) {
  const std::string raw = MakeRaw();
  const std::string disk = dir_ / "small-blocks.vhd";
  // With 512 KiB blocks the data falls exactly on block boundaries, blocks 10 to 15 and block 24,
  // so no block is half empty as with the default size.
  ToolRun run = RunKtvhd({"convert", raw, disk, "--block-size", "512K"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::unique_ptr<vhd::Image> image = OpenImage(disk);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->block_size(), 512u << 10);
  // [5, 8) MiB is six blocks of 512 KiB; 12 MiB one more.
  EXPECT_EQ(AllocatedBlocks(disk), 7u);
  ExpectSameDisk(raw, disk, "vpc");
}

TEST_F(ConvertCommand, ChainToOneFlattenedDisk) {
  const std::string base = dir_ / "base.vhd";
  const std::string child = dir_ / "child.vhd";
  MakeDisk(base, kDiskBytes);
  WriteThrough(base, 0, Pattern(8192, 1));
  WriteThrough(base, 9u << 20, Pattern(4096, 2));
  MakeChild(child, base);
  // Lands inside the base's first 8192 bytes, so a flattened disk is right only if the child's
  // sectors win and the base's data on both sides of them survives.
  WriteThrough(child, 4096, Pattern(1024, 3));      // over the base's data
  WriteThrough(child, 14u << 20, Pattern(512, 4));  // where the base has none
  // The same bytes, put together by hand.
  std::vector<uint8_t> expected(kDiskBytes, 0);
  auto put = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
    std::memcpy(expected.data() + at, bytes.data(), bytes.size());
  };
  put(0, Pattern(8192, 1));
  put(9u << 20, Pattern(4096, 2));
  // Has to follow the base's write at 0, which covers the same range and would otherwise overwrite
  // the child's bytes.
  put(4096, Pattern(1024, 3));
  put(14u << 20, Pattern(512, 4));
  const std::string reference = dir_ / "reference.raw";
  WriteAll(reference, expected);

  const std::string flat = dir_ / "flat.vhd";
  ToolRun run = RunKtvhd({"convert", child, flat});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The writes touch blocks 0 (twice), 4 (9 MiB) and 7 (14 MiB), so three blocks of 2 MiB are
  // copied: 6291456 bytes.
  EXPECT_EQ(run.out, "converted " + child + " (vhd) into " + flat +
                         " (dynamic VHD)\nsize: 16 MiB (16777216 bytes), " +
                         "6291456 bytes of data copied\n");
  std::unique_ptr<vhd::Image> image = OpenImage(flat);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->type(), vhd::DiskType::kDynamic);
  EXPECT_EQ(AllocatedBlocks(flat), 3u);
  // Reads the flattened disk through the engine, so the contents are verified even where qemu-img
  // is not installed.
  EXPECT_EQ(ReadThrough(flat, 0, kDiskBytes), expected);
  ExpectSameDisk(reference, flat, "vpc");

  const std::string raw = dir_ / "flat.raw";
  run = RunKtvhd({"convert", child, raw, "--format", "raw"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadAll(raw), expected);
  // Three blocks are 6 MiB; the limit of 7 MiB leaves room for file system overhead yet is far
  // below the full 16 MiB.
  EXPECT_LT(AllocatedBytes(raw), 7ull << 20) << "the zeros are holes";
}

TEST_F(ConvertCommand, FixedToDynamicAndBack) {
  const std::string raw = MakeRaw();
  const std::string fixed = dir_ / "fixed.vhd";
  ASSERT_EQ(RunKtvhd({"convert", raw, fixed, "--type", "fixed"}).exit_code, 0);
  std::unique_ptr<vhd::Image> image = OpenImage(fixed);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->type(), vhd::DiskType::kFixed);
  // A fixed VHD is the raw data followed by one 512-byte footer, with no header or table.
  EXPECT_EQ(FileSize(fixed), kDiskBytes + 512);
  ExpectSameDisk(raw, fixed, "vpc");
  ExpectVhdiinfo(fixed, "Fixed", kDiskBytes);

  const std::string dynamic = dir_ / "dynamic.vhd";
  ASSERT_EQ(RunKtvhd({"convert", fixed, dynamic}).exit_code, 0);
  ExpectSameDisk(raw, dynamic, "vpc");
  const std::string fixed_again = dir_ / "fixed-again.vhd";
  // Each step takes the previous step's output as its source, so an error in any conversion would
  // carry through to the last comparison with the raw image.
  ASSERT_EQ(RunKtvhd({"convert", dynamic, fixed_again, "--type", "fixed"}).exit_code, 0);
  ExpectSameDisk(raw, fixed_again, "vpc");
  EXPECT_EQ(ReadThrough(fixed_again, 0, kDiskBytes), ReadAll(raw));
}

TEST_F(ConvertCommand, RefusalsLeaveNothingBehind) {
  const std::string raw = MakeRaw();
  const std::string taken = dir_ / "taken.vhd";
  WriteAll(taken, {1, 2, 3});
  ToolRun run = RunKtvhd({"convert", raw, taken});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ktvhd convert: cannot convert " + raw + " into " + taken),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ERROR_FILE_EXISTS"), std::string::npos) << run.err;
  // The existing target must keep its three bytes: a refusal may not truncate or replace it.
  EXPECT_EQ(ReadAll(taken), (std::vector<uint8_t>{1, 2, 3}));

  // A killed conversion's temporary file is named, not the missing DST.
  const std::string fresh = dir_ / "fresh.vhd";
  // Stands in for the leftover of a stopped run. The target does not exist, so a bare "file
  // exists" error would point the user at the wrong file.
  WriteAll(fresh + ".converting", {4, 5});
  run = RunKtvhd({"convert", raw, fresh});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ERROR_FILE_EXISTS): " + fresh +
                         ".converting is left from a conversion that was stopped before it "
                         "finished (" +
                         fresh + " itself does not exist): remove it and convert again"),
            std::string::npos)
      << run.err;
  // The leftover is neither resumed nor deleted; removing it is left to the user.
  EXPECT_EQ(ReadAll(fresh + ".converting"), (std::vector<uint8_t>{4, 5}));
  EXPECT_FALSE(FileExists(fresh));

  const std::string odd = dir_ / "odd.raw";
  // 4 MiB plus 100 bytes: the last sector is incomplete, and the image is refused rather than
  // padded or cut.
  WriteAll(odd, std::vector<uint8_t>((4u << 20) + 100, 1));
  const std::string out = dir_ / "out.vhd";
  run = RunKtvhd({"convert", odd, out});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("a raw image must be whole sectors of 512 bytes"), std::string::npos)
      << run.err;
  const std::string tiny = dir_ / "tiny.raw";
  // 1 MiB is 2048 whole sectors, so this image passes the sector rule and is refused for its small
  // size.
  WriteAll(tiny, std::vector<uint8_t>(1u << 20, 1));
  EXPECT_EQ(RunKtvhd({"convert", tiny, out}).exit_code, 1);
  // Neither refusal may leave a target or a temporary file, which would also block the next
  // conversion to that name.
  EXPECT_FALSE(FileExists(out));
  EXPECT_FALSE(FileExists(out + ".converting"));

  // Two unknown names, a block size that is not a power of two, one smaller than a sector, and two
  // combinations that make no sense: a raw image has no VHD type, and a fixed disk has no blocks.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--type", "sparse"},
                                                  {"--format", "qcow2"},
                                                  {"--block-size", "3M"},
                                                  {"--block-size", "2"},
                                                  {"--format", "raw", "--type", "fixed"},
                                                  {"--type", "fixed", "--block-size", "2M"}}) {
    std::vector<std::string> args = {"convert", raw, out};
    args.insert(args.end(), options.begin(), options.end());
    // The source is valid and the target is free, so the 2 can come only from the options. The
    // message prints the first option and its value, even for cases that pass two.
    EXPECT_EQ(RunKtvhd(args).exit_code, 2) << options[0] << " " << options[1];
  }
  EXPECT_FALSE(FileExists(out));
}

}  // namespace
}  // namespace ktvhd_test
