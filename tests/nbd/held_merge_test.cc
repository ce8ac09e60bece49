// merge of a level below the top of a disk served by "ktvhd serve", as its
// users see it: base.vhd <- mid.vhd <- top.vhd served for writing, an NBD
// client writing and reading back patterns all the while "ktvhd merge
// mid.vhd" runs, the bytes the disk reads, and the chain afterwards.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "nbd_test/nbd_server.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"

namespace {

using ktvhd_test::ScratchDir;
using vhd_test::RunTool;
using vhd_test::ToolResult;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDiskSize = 64 * kMiB;
// base holds [0, 32 MiB), mid [16, 48), top [40, 48); the client writes
// [24, 40), over what mid and base hold.
constexpr uint64_t kClientOffset = 24 * kMiB;
constexpr uint64_t kClientSize = 16 * kMiB;

// The tool, with the sanitizer runtimes nbdkit needs before a sanitized
// plugin.
std::vector<std::string> Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  const std::string preload = KTVHD_NBD_TEST_PRELOAD;
  if (!preload.empty()) {
    argv = {"env", "LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0"};
  }
  argv.push_back(KTVHD_NBD_TEST_KTVHD);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::string ParentOf(const std::string& disk) {
  const ToolResult info = RunTool(Tool({"info", "-U", disk}));
  const std::string marker = "\nparent:             ";
  const size_t at = info.output.find(marker);
  if (at == std::string::npos) return info.output;
  const size_t start = at + marker.size();
  return info.output.substr(start, info.output.find('\n', start) - start);
}

TEST(ServedMerge, AMidLevelMergesWhileAClientWritesAndReadsPatterns) {
  const std::string missing = nbd_test::MissingTools({"qemu-io", "nbdcopy"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  vhd_test::MakeDisk(dir / "base.vhd", kDiskSize);
  vhd_test::WriteThrough(dir / "base.vhd", 0, ktvhd_test::Pattern(32 * kMiB, 1));
  vhd_test::MakeChild(dir / "mid.vhd", dir / "base.vhd");
  vhd_test::WriteThrough(dir / "mid.vhd", 16 * kMiB,
                         ktvhd_test::Pattern(32 * kMiB, 2, 16 * kMiB / 512));
  vhd_test::MakeChild(dir / "top.vhd", dir / "mid.vhd");
  vhd_test::WriteThrough(dir / "top.vhd", 40 * kMiB,
                         ktvhd_test::Pattern(8 * kMiB, 3, 40 * kMiB / 512));
  const std::vector<uint8_t> before = vhd_test::ReadThrough(dir / "top.vhd", 0, kDiskSize);

  const std::string socket = dir / "s.sock";
  const std::string pid_file = dir / "serve.pid";
  const ToolResult serve = RunTool(
      Tool({"serve", dir / "top.vhd", "--fork", "--socket", socket, "--pid-file", pid_file, "-q"}));
  ASSERT_EQ(serve.exit_code, 0) << serve.output;
  const pid_t server = PidIn(pid_file);
  ASSERT_GT(server, 0);
  const std::string uri = "nbd+unix:///?socket=" + socket;

  // The client writes a pattern over its range and reads it back, again
  // and again, from before the merge starts until after it ends.
  std::atomic<bool> merged{false};
  std::atomic<bool> started{false};
  std::vector<ToolResult> rounds;
  int last_pattern = 0;
  std::thread client([&] {
    int pattern = 0;
    do {
      pattern = pattern % 250 + 1;
      const std::string range = std::to_string(kClientOffset) + " " + std::to_string(kClientSize);
      started = true;
      rounds.push_back(RunTool({"qemu-io", "-f", "raw", "-c",
                                "write -P " + std::to_string(pattern) + " " + range, "-c",
                                "read -P " + std::to_string(pattern) + " " + range, uri}));
      last_pattern = pattern;
    } while (!merged && rounds.back().exit_code == 0);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ToolResult merge = RunTool(Tool({"merge", dir / "mid.vhd", "-p"}));
  merged = true;
  client.join();

  EXPECT_EQ(merge.exit_code, 0) << merge.output;
  EXPECT_NE(merge.output.find("merged " + dir / "mid.vhd" + " into " + dir / "base.vhd" +
                              " while the NBD server of process "),
            std::string::npos)
      << merge.output;
  EXPECT_NE(merge.output.find(dir / "top.vhd" + " now rests on " + dir / "base.vhd"),
            std::string::npos)
      << merge.output;
  ASSERT_FALSE(rounds.empty());
  for (const ToolResult& round : rounds) {
    EXPECT_EQ(round.exit_code, 0) << round.output;
    EXPECT_EQ(round.output.find("Pattern verification failed"), std::string::npos) << round.output;
  }

  // Sector for sector what it read before, and the client's last pattern
  // where it wrote.
  ASSERT_EQ(RunTool({"nbdcopy", uri, dir / "after.raw"}).exit_code, 0);
  const std::vector<uint8_t> after = vhd_test::ReadAll(dir / "after.raw");
  ASSERT_EQ(after.size(), kDiskSize);
  std::vector<uint8_t> expected = before;
  std::fill(expected.begin() + kClientOffset, expected.begin() + kClientOffset + kClientSize,
            static_cast<uint8_t>(last_pattern));
  EXPECT_TRUE(after == expected);
  EXPECT_EQ(ParentOf(dir / "top.vhd"), dir / "base.vhd");
  const ToolResult listed = RunTool(Tool({"list"}));
  EXPECT_NE(listed.output.find(": " + dir / "top.vhd" + "\n    over " + dir / "base.vhd" + "\n"),
            std::string::npos)
      << listed.output;

  // The same bytes once the server has stopped and the chain is opened anew.
  ASSERT_EQ(kill(server, SIGTERM), 0);
  for (int i = 0; i < 6000 && kill(server, 0) == 0; ++i) usleep(10000);
  EXPECT_NE(kill(server, 0), 0) << "the server did not stop";
  EXPECT_TRUE(vhd_test::ReadThrough(dir / "top.vhd", 0, kDiskSize) == expected);
  EXPECT_FALSE(vhd_test::FileExists(socket));
}

}  // namespace
