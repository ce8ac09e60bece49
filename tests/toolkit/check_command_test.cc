// ktvhd check: a sound chain exits 0, damage exits 1 with a line per
// finding (level, offset, what, whether repairable) or its JSON; --deep
// reports reclaimable blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "support/engine_helpers.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/scratch_dir.h"
#include "tool_process.h"

namespace ktvhd_test {
namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    child_ = dir_ / "child.vhd";
    MakeDisk(base_, 8ull << 20);
    WriteThrough(base_, 0, Pattern(4096, 1));
    MakeChild(child_, base_);
  }
  ScratchDir dir_;
  std::string base_;
  std::string child_;
};

TEST_F(CheckCommand, SoundChain) {
  ToolRun run = RunKtvhd({"check", child_});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "level 0: " + child_ +
                         " (differencing, 8 MiB, blocks of 2 MiB, 0 allocated)\n" +
                         "level 1: " + base_ + " (dynamic, 8 MiB, blocks of 2 MiB, 1 allocated)\n" +
                         child_ + ": no problems found\n");
  ToolRun json = RunKtvhd({"check", child_, "--json"});
  ASSERT_EQ(json.exit_code, 0);
  EXPECT_EQ(
      json.out.rfind("{\"ok\":true,\"disk\":\"" + child_ + "\",\"deep\":false,\"clean\":true,", 0),
      0u)
      << json.out;
  EXPECT_NE(json.out.find("\"findings\":[]}"), std::string::npos) << json.out;
}

TEST_F(CheckCommand, DamagedTailFooterIsARepairableFinding) {
  std::vector<uint8_t> bytes = ReadAll(base_);
  std::memset(bytes.data() + bytes.size() - 512, 0, 512);
  WriteAll(base_, bytes);
  const uint64_t tail = bytes.size() - 512;
  ToolRun run = RunKtvhd({"check", child_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(
      run.out.find("  level 1 at offset " + std::to_string(tail) +
                   " (0x200a00): error footer-damaged: the footer at the end of the file is "
                   "damaged (no footer cookie); its copy at offset 0 is valid (repairable)\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(child_ + ": 1 finding, 1 repairable\n"), std::string::npos) << run.out;

  ToolRun json = RunKtvhd({"check", child_, "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out.rfind("{\"ok\":false,", 0), 0u) << json.out;
  EXPECT_NE(
      json.out.find("{\"level\":1,\"path\":\"" + base_ + "\",\"offset\":" + std::to_string(tail) +
                    ",\"severity\":\"error\",\"kind\":\"footer-damaged\","),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"repairable\":true}"), std::string::npos) << json.out;
}

TEST_F(CheckCommand, MissingParent) {
  ASSERT_EQ(std::remove(base_.c_str()), 0);
  ToolRun run = RunKtvhd({"check", child_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("error parent-missing: no parent found where this disk says it is"),
            std::string::npos)
      << run.out;
}

TEST_F(CheckCommand, DeepCountsReclaimableBlocks) {
  WriteThrough(base_, 2u << 20, std::vector<uint8_t>(512, 0));
  ToolRun run = RunKtvhd({"check", base_, "--deep"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "level 0: " + base_ +
                         " (dynamic, 8 MiB, blocks of 2 MiB, 2 allocated): 1 blocks read as zeros, "
                         "2.0 MiB reclaimable\n" +
                         base_ + ": no problems found\n");
  ToolRun json = RunKtvhd({"check", base_, "--deep", "--json"});
  EXPECT_NE(json.out.find("\"zero_blocks\":1,\"reclaimable_bytes\":2097664}"), std::string::npos)
      << json.out;
}

TEST_F(CheckCommand, FailuresAndUsage) {
  ToolRun missing = RunKtvhd({"check", dir_ / "absent.vhd", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("ktvhd check: cannot check " + (dir_ / "absent.vhd")),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.out.rfind("{\"ok\":false,\"command\":\"check\",\"error\":{", 0), 0u)
      << missing.out;
  EXPECT_EQ(RunKtvhd({"check"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"check", base_, "--shallow"}).exit_code, 2);
}

}  // namespace
}  // namespace ktvhd_test
