// Images of other formats, made by qemu-img, handed to every command that
// takes a disk or a source: each is refused by its format's name with the
// way on, and nothing is left behind; --source-format raw copies the bytes
// as they are; a fixed VHD whose guest data begins like qcow2 stays a VHD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vhd_test/engine_helpers.h"
#include "ktvhd_test/environment.h"
#include "vhd_test/files.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"

namespace ktvhd_test {

using vhd_test::FolderEntries;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

struct ForeignCase {
  const char* format;   // qemu-img create -f
  const char* options;  // its -o, or ""
  const char* file;     // the name the image gets
  const char* named;    // how the refusal names it
  const char* qemu_format;
};

const ForeignCase kCases[] = {
    {"qcow2", "", "disk.qcow2", "a qcow2 image", "qcow2"},
    {"qcow2", "compat=0.10", "old.qcow2", "a qcow2 image", "qcow2"},
    {"qcow", "", "disk.qcow", "a qcow image", "qcow"},
    {"qed", "", "disk.qed", "a QED image", "qed"},
    {"vmdk", "", "disk.vmdk", "a VMDK image", "vmdk"},
    {"vmdk", "subformat=streamOptimized", "stream.vmdk", "a VMDK image", "vmdk"},
    {"vmdk", "subformat=monolithicFlat", "flat.vmdk", "a VMDK descriptor file", "vmdk"},
    {"vdi", "", "disk.vdi", "a VDI image", "vdi"},
    {"vhdx", "", "disk.vhdx", "a VHDX image", "vhdx"},
    {"parallels", "", "disk.hdd", "a Parallels image", "parallels"},
};

class ForeignFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("qemu-img"))
      GTEST_SKIP() << kNeedsTool << "qemu-img is not installed (Debian: qemu-utils)";
  }
  std::string Make(const ForeignCase& c) {
    const std::string path = dir_ / c.file;
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", c.format};
    if (*c.options != '\0') {
      argv.push_back("-o");
      argv.push_back(c.options);
    }
    argv.push_back(path);
    argv.push_back("16M");
    ToolResult made = RunTool(argv);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return path;
  }
  ScratchDir dir_;
};

TEST_F(ForeignFormats, EveryCommandRefusesByNameAndLeavesNothing) {
  for (const ForeignCase& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string image = Make(c);
    const std::vector<std::string> before = FolderEntries(dir_.path());
    const std::vector<uint8_t> bytes = ReadAll(image);
    const std::string target = dir_ / "out.vhd";
    struct Run {
      std::vector<std::string> args;
      std::string action;
    };
    const Run runs[] = {
        {{"convert", image, target}, "convert"},
        {{"convert", image, target, "--format", "raw"}, "convert"},
        {{"info", image}, "show the info of"},
        {{"check", image}, "check"},
        {{"map", image}, "map"},
        {{"repair", image}, "repair"},
        {{"resize", image, "32M"}, "resize"},
        {{"attach", image, "--read-only"}, "attach"},
        {{"serve", image, "--read-only"}, "serve"},
    };
    for (const Run& run : runs) {
      SCOPED_TRACE(run.args[0]);
      ToolRun result = RunKtvhd(run.args);
      EXPECT_EQ(result.exit_code, 1) << result.err;
      const std::string said = "ktvhd " + run.args[0] + ": cannot " + run.action + " " + image +
                               ": " + c.named + ", not a VHD";
      EXPECT_EQ(result.err.rfind(said, 0), 0u) << result.err;
      EXPECT_NE(result.err.find(std::string("qemu-img convert -f ") + c.qemu_format + " -O vpc " +
                                image),
                std::string::npos)
          << result.err;
      if (run.args[0] == "convert") {
        EXPECT_NE(result.err.find("or give --source-format raw to copy its bytes"),
                  std::string::npos)
            << result.err;
      }
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(FolderEntries(dir_.path()), before);
    }
    EXPECT_EQ(ReadAll(image), bytes);
    ToolRun json = RunKtvhd({"check", image, "--json"});
    EXPECT_EQ(json.out.rfind("{\"ok\":false,\"command\":\"check\",\"error\":{", 0), 0u)
        << json.out;
    EXPECT_NE(json.out.find(std::string("\"cause\":\"") + c.named), std::string::npos)
        << json.out;
  }
}

// The suggested command passes a name with a space and a quote whole, and
// runs nothing the name holds, when pasted into a shell.
TEST_F(ForeignFormats, TheSuggestedCommandQuotesTheNames) {
  ForeignCase c = kCases[0];
  c.file = "my disk's.qcow2";
  const std::string image = Make(c);
  ToolRun run = RunKtvhd({"info", image});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string folder = dir_.path();
  EXPECT_NE(run.err.find("qemu-img convert -f qcow2 -O vpc '" + folder + "/my disk'\\''s.qcow2' '" +
                         folder + "/my disk'\\''s.vhd'"),
            std::string::npos)
      << run.err;
}

TEST_F(ForeignFormats, SourceFormatRawCopiesTheBytes) {
  const std::string image = Make(kCases[8]);  // VHDX: 8 MiB of whole sectors
  const std::string raw = dir_ / "copy.raw";
  ToolRun run = RunKtvhd({"convert", image, raw, "--format", "raw", "--source-format", "raw"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("converted " + image + " (raw) into " + raw + " (raw)\n", 0), 0u)
      << run.out;
  EXPECT_EQ(ReadAll(raw), ReadAll(image));
  const std::string vhd = dir_ / "copy.vhd";
  ToolRun short_name = RunKtvhd({"convert", "-f", "raw", image, vhd});
  ASSERT_EQ(short_name.exit_code, 0) << short_name.err;
  ToolResult compare = RunTool({"qemu-img", "compare", "-f", "raw", "-F", "vpc", image, vhd});
  EXPECT_EQ(compare.exit_code, 0) << compare.output;
  ToolRun unknown = RunKtvhd({"convert", image, dir_ / "x.vhd", "--source-format", "qcow2"});
  EXPECT_EQ(unknown.exit_code, 2);
}

TEST_F(ForeignFormats, AFixedDiskWhoseDataBeginsLikeQcow2StaysAVhd) {
  const std::string qcow2 = Make(kCases[0]);
  const std::string disk = dir_ / "fixed.vhd";
  MakeDisk(disk, 4ull << 20, vhd::DiskType::kFixed);
  std::vector<uint8_t> head = ReadAll(qcow2);
  head.resize(4096);
  WriteThrough(disk, 0, head);
  ToolRun info = RunKtvhd({"info", disk});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  ToolRun check = RunKtvhd({"check", disk});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  const std::string copy = dir_ / "copy.vhd";
  ToolRun convert = RunKtvhd({"convert", disk, copy});
  EXPECT_EQ(convert.exit_code, 0) << convert.err;
  EXPECT_NE(convert.out.find("(vhd)"), std::string::npos) << convert.out;
}

}  // namespace
}  // namespace ktvhd_test
