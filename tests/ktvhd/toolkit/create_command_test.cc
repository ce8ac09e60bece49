// ktvhd create with sizes in bytes and suffixes, --fixed and --block-size:
// the files they leave (footer type and size, block size), what vhdiinfo
// reads in them, and the limits named when a size is out of them.
#include <gtest/gtest.h>

#include <regex>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace ktvhd_test {

using vhd_test::FileExists;
using vhd_test::FileSize;
using vhd_test::RunTool;
using vhd_test::ToolResult;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

class CreateCommand : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(CreateCommand, SizesTypesAndBlockSizes) {
  struct Case {
    std::vector<std::string> options;
    vhd::DiskType type;
    uint64_t size;
    uint32_t block_size;  // 0: fixed
    const char* summary;
  };
  const Case cases[] = {
      {{"--size", "64M"},
       vhd::DiskType::kDynamic,
       64ull << 20,
       2u << 20,
       "a dynamic disk of 64 MiB in blocks of 2 MiB"},
      {{"--size", "3145728B", "--block-size", "512K"},
       vhd::DiskType::kDynamic,
       3ull << 20,
       512u << 10,
       "a dynamic disk of 3 MiB in blocks of 512 KiB"},
      {{"--size", "3146240b"},
       vhd::DiskType::kDynamic,
       (3ull << 20) + 512,
       2u << 20,
       "a dynamic disk of 3.0 MiB (3146240 bytes) in blocks of 2 MiB"},
      {{"--size", "20G", "--fixed"},
       vhd::DiskType::kFixed,
       20ull << 30,
       0,
       "a fixed disk of 20 GiB"},
      {{"--size", "2040GiB"},
       vhd::DiskType::kDynamic,
       2040ull << 30,
       2u << 20,
       "a dynamic disk of 2040 GiB in blocks of 2 MiB"},
      {{"--size", "64mib", "--block-size", "1m"},
       vhd::DiskType::kDynamic,
       64ull << 20,
       1u << 20,
       "a dynamic disk of 64 MiB in blocks of 1 MiB"},
      {{"--size", "4096K", "--block-size", "512B"},
       vhd::DiskType::kDynamic,
       4ull << 20,
       512,
       "a dynamic disk of 4 MiB in blocks of 512 B"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string disk = dir_ / ("disk" + std::to_string(++n) + ".vhd");
    std::vector<std::string> args = {"create", disk};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = RunKtvhd(args);
    SCOPED_TRACE(c.options[1]);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "created " + disk + ": " + c.summary);
    std::unique_ptr<vhd::Image> image;
    ASSERT_EQ(vhd::Image::Open(vhd_env::DefaultEnv(), disk, vhd::FileAccess::kReadOnly,
                               vhd::LockMode::kNone, &image),
              vhd::kOk);
    EXPECT_EQ(image->type(), c.type);
    EXPECT_EQ(image->virtual_size(), c.size);
    EXPECT_EQ(image->block_size(), c.block_size);
    if (c.type == vhd::DiskType::kFixed) {
      EXPECT_EQ(FileSize(disk), c.size + 512);
    }
    if (!HaveTool("vhdiinfo")) {
      KTVHD_LEFT_OUT(kNeedsTool << "vhdiinfo is not installed: size and type not read back");
    } else {
      ToolResult info = RunTool({"vhdiinfo", disk});
      EXPECT_NE(info.output.find("(" + std::to_string(c.size) + " bytes)"), std::string::npos)
          << info.output;
      EXPECT_NE(info.output.find(c.type == vhd::DiskType::kFixed ? "Disk type\t\t: Fixed"
                                                                 : "Disk type\t\t: Dynamic"),
                std::string::npos)
          << info.output;
    }
  }
}

TEST_F(CreateCommand, JsonOfAFixedDisk) {
  const std::string disk = dir_ / "fixed.vhd";
  ToolRun run = RunKtvhd({"create", disk, "--size", "5M", "--fixed", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.out,
      std::regex("\\{\"ok\":true,\"disk\":\"" + disk +
                 "\",\"kind\":\"base\",\"type\":\"fixed\",\"size_bytes\":5242880,"
                 "\"size_mb\":5,\"block_size\":null,\"identifier\":\"[0-9A-F-]{36}\"\\}\n")))
      << run.out;
}

TEST_F(CreateCommand, OutOfTheLimitsIsUsageAndLeavesNothing) {
  const std::string disk = dir_ / "refused.vhd";
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  const std::string size_rule =
      "--size takes whole sectors (a multiple of 512 bytes) from 3 MiB to 2040 GiB: a number with "
      "K, M, G or T "
      "(64M, 20G, 1T; KiB, MiB, GiB or TiB the same), bytes with B (3145728B), or a bare number "
      "of mebibytes, not ";
  const Case cases[] = {
      {{"--size", "3145216B"}, ""},  // a sector short of 3 MiB
      {{"--size", "2041G"}, ""},
      {{"--size", "2T"}, ""},
      {{"--size", "3145729B"}, ""},
      {{"--size", "0M"}, ""},
      {{"--size", "64X"}, ""},
      // Decimal or binary: the manual lists neither, so neither is guessed.
      {{"--size", "2040gb"}, ""},
      {{"--size", "64MB"}, ""},
      {{"--size", "64Mi"}, ""},
      {{"--size", "64M", "--block-size", "512KB"},
       "--block-size takes a power of two from 512B to 256M"},
      {{"--size", "99999999999999999999T"}, ""},
      {{"--size", "64M", "--block-size", "3M"},
       "--block-size takes a power of two from 512B to 256M"},
      {{"--size", "64M", "--block-size", "512M"},
       "--block-size takes a power of two from 512B to 256M"},
      {{"--size", "64M", "--fixed", "--block-size", "2M"}, "a fixed disk has no blocks"},
      {{"--parent", "/nowhere.vhd", "--fixed"},
       "a differencing disk takes its parent's type and block size"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", disk};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = RunKtvhd(args);
    SCOPED_TRACE(c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    const std::string expected =
        *c.message != '\0' ? std::string(c.message) : size_rule + "\"" + c.options[1] + "\"";
    EXPECT_EQ(run.err.rfind("ktvhd create: " + expected, 0), 0u) << run.err;
    EXPECT_FALSE(FileExists(disk));
  }
}

// The manual's limit of 259 characters holds for the commands that go to
// the engine alone as for those the library serves.
TEST_F(CreateCommand, PathsLongerThanTheManualsLimitAreRefusedEverywhere) {
  ASSERT_EQ(RunKtvhd({"create", dir_ / "small.vhd", "--size", "3M"}).exit_code, 0);
  // An absolute path of 263 characters, and one of 259 that is taken.
  const std::string too_long = dir_ / std::string(258 - dir_.path().size(), 'x') + ".vhd";
  ASSERT_EQ(too_long.size(), 263u);
  const std::string longest = too_long.substr(0, 255) + ".vhd";
  const std::vector<std::vector<std::string>> commands = {
      {"create", too_long, "--size", "3M"},
      {"create", too_long, "--size", "3145728B", "--fixed"},
      {"create", too_long, "--size", "3"},
      {"convert", dir_ / "small.vhd", too_long},
      {"check", too_long},
      {"map", too_long},
      {"resize", too_long, "4M"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " with " + std::to_string(command.size() - 1) + " arguments");
    ToolRun run = RunKtvhd(command);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("error 206 (ERROR_FILENAME_EXCED_RANGE)"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("263 characters; at most 259 fit"), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(too_long));
  }
  ASSERT_EQ(longest.size(), 259u);
  ToolRun run = RunKtvhd({"create", longest, "--size", "3M"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(CreateCommand, HelpNamesTheLimits) {
  ToolRun run = RunKtvhd({"create", "--help"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("size of a new base disk, 3M to 2040G, a multiple of 512"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("--fixed"), std::string::npos);
  EXPECT_NE(run.out.find("--block-size SIZE"), std::string::npos);
}

}  // namespace
}  // namespace ktvhd_test
