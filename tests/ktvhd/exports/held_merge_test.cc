// merge of a level below the top of an attached disk, as its user sees it:
// base.vhd <- mid.vhd <- top.vhd with top attached for writing and fio
// writing and verifying on the device all the while, the bytes the device
// reads, the chain info shows, what merge refuses, and the server killed
// half-way. Needs root, /dev/fuse and a loop device (and fio for the run
// under load); skipped where they are missing.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "control/client.h"
#include "control/locations.h"
#include "control/server.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"

namespace ktvhd_cli_test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDiskSize = 64 * kMiB;
// What each level holds: base [0, 32 MiB), mid [16, 48), top [40, 48);
// fio writes [24, 40), over what mid and base hold.
constexpr uint64_t kFioOffset = 24 * kMiB;
constexpr uint64_t kFioSize = 16 * kMiB;

// The whole device, read past the page cache as fio writes it.
std::string ReadDevice(const std::string& device) {
  std::string bytes;
  const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return bytes;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, 4096, kMiB) == 0) {
    for (uint64_t at = 0; at < kDiskSize; at += kMiB) {
      if (pread(fd, buffer, kMiB, static_cast<off_t>(at)) != static_cast<ssize_t>(kMiB)) break;
      bytes.append(static_cast<const char*>(buffer), kMiB);
    }
    free(buffer);
  }
  close(fd);
  return bytes;
}

// The first sector where two images differ outside [skip, skip + length),
// or -1.
long FirstDifference(const std::string& a, const std::string& b, uint64_t skip, uint64_t length) {
  if (a.size() != b.size()) return 0;
  for (uint64_t at = 0; at < a.size(); at += 512) {
    if (at >= skip && at < skip + length) continue;
    if (a.compare(at, 512, b, at, 512) != 0) return static_cast<long>(at / 512);
  }
  return -1;
}

class HeldMergeTest : public CliTest {
 protected:
  void SetUp() override {
    const std::string why = ktvhd_test::AttachLacks();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (const std::string& disk : attached_) Run({"detach", disk});
  }

  // base.vhd <- mid.vhd <- top.vhd, each with its own data.
  void MakeChain() {
    vhd_test::MakeDisk(Path("base.vhd"), kDiskSize);
    vhd_test::WriteThrough(Path("base.vhd"), 0, ktvhd_test::Pattern(32 * kMiB, 1));
    vhd_test::MakeChild(Path("mid.vhd"), Path("base.vhd"));
    vhd_test::WriteThrough(Path("mid.vhd"), 16 * kMiB,
                           ktvhd_test::Pattern(32 * kMiB, 2, 16 * kMiB / 512));
    vhd_test::MakeChild(Path("top.vhd"), Path("mid.vhd"));
    vhd_test::WriteThrough(Path("top.vhd"), 40 * kMiB,
                           ktvhd_test::Pattern(8 * kMiB, 3, 40 * kMiB / 512));
  }

  // Attaches disk for writing; its device, or empty text.
  std::string Attach(const std::string& disk) {
    const ToolRun run = Run({"attach", disk, "--json", "--quiet"});
    const std::string prefix = "\"device\":\"";
    const size_t at = run.out.find(prefix);
    if (run.exit_code != 0 || at == std::string::npos) {
      ADD_FAILURE() << run.out << run.err;
      return "";
    }
    attached_.push_back(disk);
    const size_t start = at + prefix.size();
    return run.out.substr(start, run.out.find('"', start) - start);
  }

  void Detach(const std::string& disk) {
    const ToolRun run = Run({"detach", disk});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (run.exit_code == 0) attached_.erase(std::find(attached_.begin(), attached_.end(), disk));
  }

  // The attachment's state folder, named by the top image's identity.
  std::string StateDirOf(const std::string& disk) const {
    struct stat st;
    if (stat(disk.c_str(), &st) != 0) return "";
    return "/run/ktvhd/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
  }

  // The process serving the attachment: the peer of its control socket.
  pid_t ServerOf(const std::string& disk) const {
    const std::string socket_path = StateDirOf(disk) + "/control";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    pid_t pid = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      ucred peer{};
      socklen_t length = sizeof(peer);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pid = peer.pid;
    }
    close(fd);
    return pid;
  }

  std::string ParentLine(const std::string& disk) const {
    const std::string info = Run({"info", disk}).out;
    const size_t at = info.find("\nparent:             ");
    if (at == std::string::npos) return "";
    return info.substr(at + 21, info.find('\n', at + 1) - at - 21);
  }

  std::vector<std::string> attached_;
};

TEST_F(HeldMergeTest, AMidLevelMergesWhileFioWritesAndVerifiesOnTheDevice) {
  if (!ktvhd_test::HaveTool("fio"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "fio is not installed";
  ASSERT_NO_FATAL_FAILURE(MakeChain());
  const std::string device = Attach(Path("top.vhd"));
  ASSERT_FALSE(device.empty());
  const std::string before = ReadDevice(device);
  ASSERT_EQ(before.size(), kDiskSize);

  // fio runs again and again from before the merge starts until after it
  // ends, each run writing its range and verifying it as it goes and at the end.
  const std::string fio = "fio --name=online --filename=" + device +
                          " --rw=randwrite --bs=4k --offset=" + std::to_string(kFioOffset) +
                          " --size=" + std::to_string(kFioSize) +
                          " --direct=1 --ioengine=psync --verify=crc32c --verify_fatal=1"
                          " --do_verify=1 --verify_backlog=256 --verify_state_save=0 --output=" +
                          Path("fio.log");
  std::atomic<bool> merged{false};
  std::atomic<bool> started{false};
  std::vector<int> statuses;
  std::thread writer([&] {
    do {
      started = true;
      statuses.push_back(system(fio.c_str()));
    } while (!merged && statuses.back() == 0);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ToolRun merge = Run({"merge", Path("mid.vhd"), "-p"});
  merged = true;
  writer.join();

  EXPECT_EQ(merge.exit_code, 0) << merge.out << merge.err;
  EXPECT_EQ(merge.out, "merged " + Path("mid.vhd") + " into " + Path("base.vhd") +
                           " while the attachment " + device + " kept the disk in use\n" +
                           Path("top.vhd") + " now rests on " + Path("base.vhd") + "\n" +
                           Path("mid.vhd") +
                           " is no longer used: remove it (merge --remove does so)\n");
  EXPECT_NE(merge.err.find("merge: 100%"), std::string::npos) << merge.err;
  ASSERT_FALSE(statuses.empty());
  for (int status : statuses) {
    EXPECT_EQ(status, 0) << "fio found a mismatch or failed:\n" << ReadBytes(Path("fio.log"));
  }

  // Sector for sector what it read before, where fio did not write.
  const std::string after = ReadDevice(device);
  EXPECT_EQ(FirstDifference(before, after, kFioOffset, kFioSize), -1);
  EXPECT_EQ(ParentLine(Path("top.vhd")), Path("base.vhd"));
  const std::string info = Run({"info", Path("top.vhd")}).out;
  EXPECT_NE(info.find("\nchain:              2 levels, down to a base disk\n"), std::string::npos)
      << info;
  const std::string listed = Run({"list"}).out;
  EXPECT_EQ(listed.find("over " + Path("mid.vhd")), std::string::npos) << listed;

  // The same bytes once detached and attached again.
  Detach(Path("top.vhd"));
  const std::string again_device = Attach(Path("top.vhd"));
  ASSERT_FALSE(again_device.empty());
  EXPECT_EQ(FirstDifference(after, ReadDevice(again_device), 0, 0), -1);
}

TEST_F(HeldMergeTest, RefusalsNameWhatStandsInTheWayAndForceAndRemoveGoAhead) {
  ASSERT_NO_FATAL_FAILURE(MakeChain());
  vhd_test::MakeChild(Path("other.vhd"), Path("mid.vhd"));
  const std::string device = Attach(Path("top.vhd"));
  ASSERT_FALSE(device.empty());
  const std::string cannot = "ktvhd merge: cannot merge ";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string error;
  } cases[] = {
      {{"merge", Path("mid.vhd")},
       1,
       cannot + Path("mid.vhd") + ": error 87 (ERROR_INVALID_PARAMETER): " + Path("other.vhd") +
           " is another child of it, which would read differently once its parent is merged: "
           "--force merges it anyway\n"},
      {{"merge", Path("mid.vhd"), "--depth", "2", "--force"},
       1,
       cannot + Path("mid.vhd") +
           ": error 87 (ERROR_INVALID_PARAMETER): it has only 1 ancestor, so --depth can be at "
           "most 1\n"},
      {{"merge", Path("base.vhd")},
       1,
       cannot + Path("base.vhd") +
           ": error 87 (ERROR_INVALID_PARAMETER): it is the base of its chain: it has no parent "
           "to merge into\n"},
      {{"merge", Path("other.vhd"), "--no-wait"},
       2,
       "ktvhd merge: --no-wait is for a level whose disk is in use (attached or served), and no "
       "process holds " +
           Path("other.vhd") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << run.err;
  }
  EXPECT_EQ(ParentLine(Path("top.vhd")), Path("mid.vhd"));

  const ToolRun forced = Run({"merge", Path("mid.vhd"), "--force", "--remove", "--json"});
  EXPECT_EQ(forced.exit_code, 0) << forced.out << forced.err;
  EXPECT_NE(forced.out.find("\"removed\":[\"" + Path("mid.vhd") + "\"]"), std::string::npos)
      << forced.out;
  EXPECT_FALSE(Exists(Path("mid.vhd")));
  EXPECT_EQ(ParentLine(Path("top.vhd")), Path("base.vhd"));
}

TEST_F(HeldMergeTest, AServerWithoutTheChannelIsNamedWithTheWayOut) {
  ASSERT_NO_FATAL_FAILURE(MakeChain());
  const std::string device = Attach(Path("top.vhd"));
  ASSERT_FALSE(device.empty());
  // As a server from before the channel has none.
  ASSERT_EQ(unlink((StateDirOf(Path("top.vhd")) + "/control").c_str()), 0);
  const ToolRun run = Run({"merge", Path("mid.vhd")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ktvhd merge: cannot merge " + Path("mid.vhd") +
                         ": error 32 (ERROR_SHARING_VIOLATION): it is in use by the attachment " +
                         device +
                         ", whose server predates merging a disk in use: detach it first (ktvhd "
                         "detach " +
                         Path("top.vhd") + "), merge, and attach it again\n");
  EXPECT_EQ(ParentLine(Path("top.vhd")), Path("mid.vhd"));
}

TEST_F(HeldMergeTest, AReadOnlyAttachmentSaysHowToMergeItsLevels) {
  ASSERT_NO_FATAL_FAILURE(MakeChain());
  const ToolRun attached = Run({"attach", Path("top.vhd"), "--read-only", "--json", "--quiet"});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  attached_.push_back(Path("top.vhd"));
  const std::string prefix = "\"device\":\"";
  const size_t at = attached.out.find(prefix) + prefix.size();
  const std::string device = attached.out.substr(at, attached.out.find('"', at) - at);
  const ToolRun run = Run({"merge", Path("mid.vhd")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ktvhd merge: cannot merge " + Path("mid.vhd") +
                         " (in use by the attachment " + device +
                         "): error 5 (ERROR_ACCESS_DENIED): the disk is attached read-only: detach "
                         "it and attach it for writing to merge its levels while attached, or "
                         "merge it detached\n");
  EXPECT_EQ(ParentLine(Path("top.vhd")), Path("mid.vhd"));
}

TEST_F(HeldMergeTest, NoWaitReturnsOnceStartedAndListShowsTheChainAfterwards) {
  ASSERT_NO_FATAL_FAILURE(MakeChain());
  const std::string device = Attach(Path("top.vhd"));
  ASSERT_FALSE(device.empty());
  const ToolRun run = Run({"merge", Path("mid.vhd"), "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "merging " + Path("mid.vhd") + " into " + Path("base.vhd") +
                         " in the attachment " + device +
                         "; \"ktvhd list\" shows how far it has come\n");
  // The merge member of this attachment's entry: list also shows the
  // disks other tests attach or serve meanwhile, with merges of their own.
  const std::string entry = "\"image\":\"" + Path("top.vhd") + "\"";
  const std::string merged = "\"merge\":{\"running\":false,\"result\":0}";
  auto merge_of_entry = [&](const std::string& listed) {
    const size_t at = listed.find(entry);
    const size_t merge = at == std::string::npos ? at : listed.find("\"merge\":", at);
    return merge == std::string::npos ? std::string() : listed.substr(merge, merged.size());
  };
  std::string listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    listed = Run({"list", "--json"}).out;
    if (merge_of_entry(listed) == merged) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(listed.find(entry + ",\"parents\":[\"" + Path("base.vhd") + "\"]"), std::string::npos)
      << listed;
  EXPECT_EQ(merge_of_entry(listed), merged) << listed;
}

TEST_F(HeldMergeTest, KillingTheServerDuringTheMergeLeavesAChainThatReadsAsBefore) {
  // Killed at moments from the merge's start on, each on a chain of its
  // own; the merge of 32 MiB takes some tens of milliseconds.
  int old_chains = 0;
  int new_chains = 0;
  for (int delay_ms : {0, 8, 20, 60}) {
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after the merge started");
    for (const char* name : {"top.vhd", "mid.vhd", "base.vhd"}) unlink(Path(name).c_str());
    ASSERT_NO_FATAL_FAILURE(MakeChain());
    const std::vector<uint8_t> before = vhd_test::ReadThrough(Path("top.vhd"), 0, kDiskSize);
    const std::string device = Attach(Path("top.vhd"));
    ASSERT_FALSE(device.empty());
    const pid_t server = ServerOf(Path("top.vhd"));
    ASSERT_GT(server, 0);
    struct stat mid;
    ASSERT_EQ(stat(Path("mid.vhd").c_str(), &mid), 0);
    control::MergeReply reply;
    std::string error;
    ASSERT_EQ(control::AskMerge(StateDirOf(Path("top.vhd")) + "/control", mid.st_dev, mid.st_ino, 1,
                                false, {}, &reply, &error),
              vhd::kOk)
        << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(kill(server, SIGKILL), 0);
    while (kill(server, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The attachment ended with its server (detach finds it gone, or ends
    // what is left of it).
    Run({"detach", Path("top.vhd")});
    attached_.clear();

    // The old chain or the new one, and either reads exactly as before.
    const std::string parent = ParentLine(Path("top.vhd"));
    EXPECT_TRUE(parent == Path("mid.vhd") || parent == Path("base.vhd")) << parent;
    (parent == Path("mid.vhd") ? old_chains : new_chains) += 1;
    EXPECT_EQ(vhd_test::ReadThrough(Path("top.vhd"), 0, kDiskSize), before) << parent;
    const std::string again = Attach(Path("top.vhd"));
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(ReadDevice(again) == std::string(before.begin(), before.end()));
    Detach(Path("top.vhd"));
  }
  RecordProperty("old_chains", old_chains);
  RecordProperty("new_chains", new_chains);
  fprintf(stderr, "after the kills: %d old chains, %d new ones\n", old_chains, new_chains);
}

// A stand-in for a serving process: a control server in this process, in
// this user's serving folder, holding the test's chain and a merge that
// stays half-way until let go. Needs neither nbdkit nor root.
class HeldByStandIn : public control::Host {
 public:
  explicit HeldByStandIn(std::vector<control::Level> levels) : levels_(std::move(levels)) {}
  std::vector<control::Level> Levels() override { return levels_; }
  vhd::Status Merge(uint32_t level, uint32_t depth, const vhd::ProgressCallback& progress,
                    std::vector<std::string>* left, std::string*) override {
    if (!progress(0, 100)) return vhd::kOperationAborted;
    while (!let_go_) {
      if (!progress(50, 100)) return vhd::kOperationAborted;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!progress(100, 100)) return vhd::kOperationAborted;
    left->push_back(levels_[level].path);
    if (!also_left_.empty()) left->push_back(also_left_);
    (void)depth;
    return vhd::kOk;
  }
  std::atomic<bool> let_go_{false};
  // A file the stand-in names as left too, which the merge never had.
  std::string also_left_;

 private:
  std::vector<control::Level> levels_;
};

control::Level LevelOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), path};
}

TEST(HeldMergeByServer, ASecondMergeIsBusyAndListShowsTheRunningOne) {
  ktvhd_test::ScratchDir scratch;
  const std::string top = scratch / "top.vhd";
  const std::string mid = scratch / "mid.vhd";
  const std::string base = scratch / "base.vhd";
  vhd_test::MakeDisk(base, 8 * kMiB);
  vhd_test::MakeChild(mid, base);
  vhd_test::MakeChild(top, mid);
  HeldByStandIn host({LevelOf(top), LevelOf(mid), LevelOf(base)});
  const std::string folder = control::ServingFolder();
  ASSERT_EQ(control::EnsurePrivateFolder(folder), vhd::kOk) << folder;
  std::unique_ptr<control::Server> server;
  std::string error;
  ASSERT_EQ(
      control::Server::Start(control::ServingSocketPath(folder, getpid()), &host, &server, &error),
      vhd::kOk)
      << error;
  const std::string holder = "the NBD server of process " + std::to_string(getpid());

  const ToolRun started = RunKtvhd({"merge", mid, "--no-wait"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "merging " + mid + " into " + base + " in " + holder +
                             "; \"ktvhd list\" shows how far it has come\n");
  const ToolRun busy = RunKtvhd({"merge", mid});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(busy.err, "ktvhd merge: cannot merge " + mid + " (in use by " + holder +
                          "): error 170 (ERROR_BUSY): a merge is already running on this chain "
                          "(\"ktvhd list\" shows how far it has come)\n");
  const ToolRun listed = RunKtvhd({"list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(
      listed.out.find("served by " + holder + ": " + top + "\n    over " + mid + "\n    over " +
                      base + "\n    merging " + mid + " into " + base + ": 50%\n"),
      std::string::npos)
      << listed.out << listed.err;
  host.let_go_ = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->merge_state().phase == control::MergeState::Phase::kRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server->merge_state().code, 0u);

  // --remove removes what the merge took out of the chain and nothing
  // else the holder names.
  const std::string victim = scratch / "victim";
  vhd_test::WriteAll(victim, {1, 2, 3});
  host.also_left_ = victim;
  const ToolRun removed = RunKtvhd({"merge", mid, "--remove"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.out.find("removed " + mid + "\n"), std::string::npos) << removed.out;
  EXPECT_FALSE(Exists(mid));
  EXPECT_TRUE(Exists(victim)) << removed.out;
}

}  // namespace
}  // namespace ktvhd_cli_test
