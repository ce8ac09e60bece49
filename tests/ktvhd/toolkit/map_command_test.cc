// ktvhd map: the runs of a chain, which level holds each and where, as text
// and as qemu-img's JSON shape; qemu-img agrees on a base disk.
#include <gtest/gtest.h>

#include <regex>

#include "vhd_test/engine_helpers.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"

namespace ktvhd_test {

using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

// start, length and offset of each data run of a JSON map (ours or
// qemu-img's), in order.
std::vector<std::string> DataRuns(const std::string& json) {
  std::vector<std::string> runs;
  const std::regex run(
      R"re(\{\s*"start":\s*(\d+),\s*"length":\s*(\d+),\s*"depth":\s*(\d+),\s*"present":\s*true,\s*"zero":\s*false,\s*"data":\s*true,\s*"offset":\s*(\d+))re");
  for (std::sregex_iterator it(json.begin(), json.end(), run), end; it != end; ++it) {
    runs.push_back((*it)[1].str() + "+" + (*it)[2].str() + "@" + (*it)[3].str() + ":" +
                   (*it)[4].str());
  }
  return runs;
}

class MapCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    child_ = dir_ / "child.vhd";
    MakeDisk(base_, 8ull << 20);
    // Block 0: bitmap at 0x800, data at 0xa00; block 2 right behind it.
    WriteThrough(base_, 0, Pattern(4096, 1));
    WriteThrough(base_, 4u << 20, Pattern(4096, 2));
    MakeChild(child_, base_);
    WriteThrough(child_, 1024, Pattern(1024, 3));
  }
  ScratchDir dir_;
  std::string base_;
  std::string child_;
};

TEST_F(MapCommand, ChainAsText) {
  ToolRun run = RunKtvhd({"map", child_});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 8u) << run.out;
  EXPECT_EQ(got[0], "Offset          Length          Level   Mapped to       File");
  // The child's block: bitmap sector, then data; the child holds
  // sectors 2 and 3 only.
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(0x0 +0x400 +1 +0xa00 +.*/base\.vhd)")))
      << got[1];
  EXPECT_TRUE(
      std::regex_match(got[2], std::regex(R"(0x400 +0x400 +0 +0x[0-9a-f]+ +.*/child\.vhd)")))
      << got[2];
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(0x800 +0x1ff800 +1 +0x1200 +.*/base\.vhd)")))
      << got[3];
  EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(0x200000 +0x200000 +- +zero +-)"))) << got[4];
  EXPECT_TRUE(
      std::regex_match(got[5], std::regex(R"(0x400000 +0x200000 +1 +0x200c00 +.*/base\.vhd)")))
      << got[5];
  EXPECT_TRUE(std::regex_match(got[6], std::regex(R"(0x600000 +0x200000 +- +zero +-)"))) << got[6];
  EXPECT_EQ(got[7], "4194304 of 8388608 bytes stored (4 MiB of 8 MiB) in 2 levels");
}

TEST_F(MapCommand, ChainAsJson) {
  ToolRun run = RunKtvhd({"map", child_, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  EXPECT_EQ(run.out.rfind("{\"ok\":true,\"disk\":\"" + child_ + "\",\"virtual_size\":8388608,", 0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("\"levels\":[\"" + child_ + "\",\"" + base_ + "\"]"), std::string::npos);
  EXPECT_NE(run.out.find("\"allocated_bytes\":4194304"), std::string::npos);
  std::vector<std::string> expected = {"0+1024@1:2560", "1024+1024@0:", "2048+2095104@1:4608",
                                       "4194304+2097152@1:2100224"};
  std::vector<std::string> runs = DataRuns(run.out);
  ASSERT_EQ(runs.size(), 4u) << run.out;
  runs[1] = runs[1].substr(0, runs[1].find(':') + 1);  // the child's block: wherever it went
  EXPECT_EQ(runs, expected);
  EXPECT_NE(
      run.out.find(
          R"({"start":2097152,"length":2097152,"depth":1,"present":true,"zero":true,"data":false})"),
      std::string::npos);
}

TEST_F(MapCommand, QemuImgAgreesOnTheDataOfABaseDisk) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << ktvhd_test::kNeedsTool << "qemu-img is not installed";
  ToolRun ours = RunKtvhd({"map", base_, "--json"});
  ASSERT_EQ(ours.exit_code, 0) << ours.err;
  ToolResult theirs = RunTool({"qemu-img", "map", "--output=json", base_});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
  EXPECT_EQ(DataRuns(ours.out), DataRuns(theirs.output)) << ours.out << "\n" << theirs.output;
  // Blocks 0 and 2 lie side by side in the file, but block 2's bitmap
  // lies between their data.
  EXPECT_EQ(DataRuns(ours.out).size(), 2u);
}

TEST_F(MapCommand, FailuresAndUsage) {
  ToolRun missing = RunKtvhd({"map", dir_ / "absent.vhd"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("ktvhd map: cannot open " + (dir_ / "absent.vhd")), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("ERROR_FILE_NOT_FOUND"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(RunKtvhd({"map"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"map", base_, child_}).exit_code, 2);
}

}  // namespace
}  // namespace ktvhd_test
