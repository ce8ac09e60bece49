// A process merging a level of its open chain, killed (SIGKILL) between
// any two steps of the copy and at points in the last flush and the
// switch: the files it leaves open as the old chain or the new one, read
// exactly as before plus what it had flushed, and hold none of its locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/online_merge.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kDiskSize = 32ull << 20;
constexpr uint32_t kBlock = 512u << 10;
const char* const kFiles[] = {"base.vhd", "mid.vhd", "top.vhd"};

void MakeTemplate(const ScratchDir& dir) {
  MakeDisk(dir / kFiles[0], kDiskSize, DiskType::kDynamic, kBlock);
  MakeChild(dir / kFiles[1], dir / kFiles[0]);
  MakeChild(dir / kFiles[2], dir / kFiles[1]);
  for (int level = 0; level < 3; ++level) {
    auto chain = OpenForWriting(dir / kFiles[level]);
    for (uint64_t at = level * kBlock / 2; at + kBlock <= kDiskSize; at += 3 * kBlock) {
      std::vector<uint8_t> data = Pattern(kBlock / 2, 40 + level, at / kSectorSize);
      ASSERT_EQ(chain->Write(at, data.data(), data.size()), kOk);
    }
    ASSERT_EQ(chain->Close(), kOk);
  }
}

std::vector<uint8_t> ReadDisk(Chain& chain) {
  std::vector<uint8_t> bytes(chain.virtual_size());
  EXPECT_EQ(chain.Read(0, bytes.data(), bytes.size()), kOk);
  return bytes;
}

// Where the child is killed: when it reports step `step` of the copy, or
// `delay_us` after it was let go from its last step report (in the last
// copy, the flush or the switch), or (delay_us -1) once the merge returned.
struct KillPoint {
  int step;  // -1: after the last step report
  int delay_us;
};

// The child: opens the chain, writes and flushes `flushed` at sector 100,
// then merges mid, reporting each step on `report` and waiting for a byte
// on `go` before it carries on.
[[noreturn]] void MergeInChild(const std::string& top, const std::vector<uint8_t>& flushed,
                               int report, int go) {
  ChainOpenOptions o;
  o.writable_levels = 1;
  std::unique_ptr<Chain> chain;
  if (Chain::Open(vhd_env::DefaultEnv(), top, o, &chain) != kOk) _exit(2);
  if (chain->WriteSectors(100, 1, flushed.data()) != kOk || chain->Flush() != kOk) _exit(3);
  OnlineMergeOptions options;
  options.progress = [&](uint64_t done, uint64_t total) {
    const char c = done == total ? 'd' : 'p';
    if (write(report, &c, 1) != 1) _exit(4);
    char g;
    if (read(go, &g, 1) != 1) _exit(5);
    return true;
  };
  const Status s = MergeLevelInOpenChain(*chain, 1, options);
  const char c = s == kOk ? 'k' : 'f';
  if (write(report, &c, 1) != 1) _exit(6);
  pause();
  _exit(0);
}

TEST(OnlineMergeKill, AKilledMergerLeavesTheOldChainOrTheNew) {
  ScratchDir template_dir;
  MakeTemplate(template_dir);
  std::vector<uint8_t> before;
  {
    auto chain = OpenForReading(template_dir / kFiles[2]);
    before = ReadDisk(*chain);
  }
  const std::vector<uint8_t> flushed = Pattern(kSectorSize, 99, 100);
  std::memcpy(before.data() + 100 * kSectorSize, flushed.data(), kSectorSize);

  // The delays after the last step report spread over the last copy,
  // the flush and the switch, which take a few milliseconds here.
  const KillPoint points[] = {{0, 0},     {1, 0},     {7, 0},      {15, 0},    {-1, 0},
                              {-1, 500},  {-1, 1500}, {-1, 2500},  {-1, 3000}, {-1, 3500},
                              {-1, 4500}, {-1, 8000}, {-1, 20000}, {-1, -1}};
  int old_chains = 0, new_chains = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE("step " + std::to_string(point.step) + ", " + std::to_string(point.delay_us) +
                 " us");
    ScratchDir work;
    for (const char* name : kFiles) WriteAll(work / name, ReadAll(template_dir / name));
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) MergeInChild(work / kFiles[2], flushed, report[1], go[0]);
    close(report[1]);
    close(go[0]);
    // The merge reports kSteps times before the last copy (its start,
    // then after each copy but the last), then once more after the switch.
    constexpr int kSteps = kDiskSize / (2 << 20);
    char c = 0;
    for (int step = 0; read(report[0], &c, 1) == 1 && c == 'p'; ++step) {
      if (step == point.step) break;
      if (write(go[1], "g", 1) != 1) break;
      if (point.step < 0 && step == kSteps - 1) {
        // Let go from the last step report: the last copy, the flush and
        // the switch run now.
        if (point.delay_us >= 0) {
          usleep(point.delay_us);
          break;
        }
      }
    }
    if (point.delay_us < 0) {
      // After the last report, once the merge has returned.
      ASSERT_EQ(c, 'd');
      ASSERT_EQ(write(go[1], "g", 1), 1);
      ASSERT_EQ(read(report[0], &c, 1), 1);
      ASSERT_EQ(c, 'k');
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(report[0]);
    close(go[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

    ChainOpenOptions o;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), work / kFiles[2], o, &chain), kOk);
    EXPECT_TRUE(ReadDisk(*chain) == before);
    EXPECT_FALSE(FileExists(work / "top.vhd.relink"));
    if (chain->level_count() == 2) {
      ++new_chains;
    } else {
      ASSERT_EQ(chain->level_count(), 3u);
      ++old_chains;
      ASSERT_EQ(MergeLevelInOpenChain(*chain, 1), kOk);
      EXPECT_TRUE(ReadDisk(*chain) == before);
    }
    EXPECT_EQ(chain->level_count(), 2u);
  }
  EXPECT_GT(old_chains, 0);
  EXPECT_GT(new_chains, 0);
}

}  // namespace
}  // namespace vhd_test
