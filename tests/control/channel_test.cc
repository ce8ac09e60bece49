// The channel as the tool and a holding process use it: a server on a real
// Unix socket in a scratch folder, a stand-in host whose merge can be held
// half-way, and the client calls.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/locations.h"
#include "control/server.h"
#include "ktvhd_test/environment.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/chain.h"

namespace control {
namespace {

using namespace std::chrono_literals;

class StandInHost : public Host {
 public:
  StandInHost() {
    levels_ = {{10, 100, "/vm/top.vhd"}, {10, 101, "/vm/mid.vhd"}, {10, 102, "/vm/base.vhd"}};
  }

  std::vector<Level> Levels() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

  // Reports a quarter at a time; held at half-way while hold() is on.
  vhd::Status Merge(uint32_t level, uint32_t depth, const vhd::ProgressCallback& progress,
                    std::vector<std::string>* left, std::string* message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
    }
    for (uint64_t done = 0; done <= 100; done += 25) {
      if (!progress(done, 100)) {
        *message = "stopped";
        return vhd::kOperationAborted;
      }
      if (done == 50) {
        std::unique_lock<std::mutex> lock(mutex_);
        at_half_ = true;
        changed_.notify_all();
        while (held_) {
          changed_.wait_for(lock, 10ms);
          lock.unlock();
          const bool go_on = progress(done, 100);
          lock.lock();
          if (!go_on) {
            *message = "stopped";
            return vhd::kOperationAborted;
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < depth; ++i) left->push_back(levels_[level + i].path);
    levels_.erase(levels_.begin() + level, levels_.begin() + level + depth);
    return vhd::kOk;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
    at_half_ = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool WaitAtHalf() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return at_half_; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Level> levels_;
  bool held_ = false;
  bool at_half_ = false;
  int calls_ = 0;
};

class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = scratch_ / "control";
    std::string error;
    ASSERT_EQ(Server::Start(socket_, &host_, &server_, &error), vhd::kOk) << error;
  }

  // Waits until the server's merge has finished (for the merges the tests
  // leave running alone).
  MergeState WaitForMergeEnd() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    MergeState state = server_->merge_state();
    while (state.phase == MergeState::Phase::kRunning &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      state = server_->merge_state();
    }
    return state;
  }

  ktvhd_test::ScratchDir scratch_;
  std::string socket_;
  StandInHost host_;
  std::unique_ptr<Server> server_;
};

TEST_F(ControlChannel, StatusListsTheLevelsTopFirstAndNoMerge) {
  StatusReport report;
  std::string error;
  ASSERT_EQ(AskStatus(socket_, &report, &error), vhd::kOk) << error;
  ASSERT_EQ(report.levels.size(), 3u);
  EXPECT_EQ(report.levels[0].path, "/vm/top.vhd");
  EXPECT_EQ(report.levels[1].ino, 101u);
  EXPECT_EQ(report.levels[2].path, "/vm/base.vhd");
  EXPECT_EQ(report.merge.phase, MergeState::Phase::kIdle);

  struct stat info;
  ASSERT_EQ(lstat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ControlChannel, AMergeStreamsItsProgressAndNamesTheFilesLeft) {
  std::vector<uint64_t> seen;
  MergeReply reply;
  std::string error;
  ASSERT_EQ(AskMerge(
                socket_, 10, 101, 1, true,
                [&seen](uint64_t done, uint64_t total) {
                  EXPECT_EQ(total, 100u);
                  seen.push_back(done);
                },
                &reply, &error),
            vhd::kOk)
      << error;
  EXPECT_TRUE(reply.started);
  EXPECT_EQ(reply.level, 1u);
  EXPECT_EQ(reply.depth, 1u);
  EXPECT_EQ(reply.left, std::vector<std::string>{"/vm/mid.vhd"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);

  StatusReport report;
  ASSERT_EQ(AskStatus(socket_, &report, &error), vhd::kOk) << error;
  ASSERT_EQ(report.levels.size(), 2u);
  EXPECT_EQ(report.levels[1].path, "/vm/base.vhd");
  EXPECT_EQ(report.merge.phase, MergeState::Phase::kDone);
  EXPECT_EQ(report.merge.code, 0u);
}

TEST_F(ControlChannel, RefusalsNameTheirCauseAndNeverStartAMerge) {
  struct Case {
    uint64_t ino;
    uint32_t depth;
    const char* cause;
  } cases[] = {
      {100, 1, "top level"},
      {999, 1, "not a level of this chain"},
      {101, 2, "fewer than the depth"},
      {102, 1, "fewer than the depth"},
  };
  for (const Case& c : cases) {
    MergeReply reply;
    std::string error;
    EXPECT_EQ(AskMerge(socket_, 10, c.ino, c.depth, true, {}, &reply, &error),
              vhd::kInvalidParameter)
        << c.ino;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_FALSE(reply.started);
  }
  EXPECT_EQ(host_.calls(), 0);
}

TEST_F(ControlChannel, ASecondMergeWhileOneRunsIsBusyAndStatusShowsTheRunningOne) {
  host_.Hold();
  MergeReply first;
  std::string error;
  ASSERT_EQ(AskMerge(socket_, 10, 101, 1, false, {}, &first, &error), vhd::kOk) << error;
  EXPECT_TRUE(first.started);
  ASSERT_TRUE(host_.WaitAtHalf());

  MergeReply second;
  EXPECT_EQ(AskMerge(socket_, 10, 101, 1, true, {}, &second, &error), vhd::kBusy);
  EXPECT_NE(error.find("already running"), std::string::npos) << error;
  EXPECT_FALSE(second.started);

  StatusReport report;
  ASSERT_EQ(AskStatus(socket_, &report, &error), vhd::kOk) << error;
  EXPECT_EQ(report.merge.phase, MergeState::Phase::kRunning);
  EXPECT_EQ(report.merge.level, 1u);
  EXPECT_EQ(report.merge.done, 50u);
  EXPECT_EQ(report.merge.total, 100u);

  // The requester is gone (--no-wait); the merge goes on alone.
  host_.Release();
  const MergeState end = WaitForMergeEnd();
  EXPECT_EQ(end.phase, MergeState::Phase::kDone);
  EXPECT_EQ(end.code, 0u);
  EXPECT_EQ(host_.calls(), 1);
  EXPECT_EQ(host_.Levels().size(), 2u);
}

TEST_F(ControlChannel, StoppingTheServerStopsTheMergeAndTellsTheRequester) {
  host_.Hold();
  vhd::Status result = vhd::kOk;
  std::string error;
  std::thread requester([&] {
    MergeReply reply;
    result = AskMerge(socket_, 10, 101, 1, true, {}, &reply, &error);
  });
  ASSERT_TRUE(host_.WaitAtHalf());
  server_->Stop();
  requester.join();
  EXPECT_EQ(result, vhd::kOperationAborted) << error;
  EXPECT_EQ(host_.Levels().size(), 3u);
  struct stat info;
  EXPECT_NE(lstat(socket_.c_str(), &info), 0) << "the socket file stays";
}

TEST_F(ControlChannel, NoSocketAndAStaleSocketAreToldApart) {
  StatusReport report;
  std::string error;
  EXPECT_EQ(AskStatus(scratch_ / "none", &report, &error), vhd::kFileNotFound);

  // A socket whose server died without removing it.
  const std::string stale = scratch_ / "stale";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  EXPECT_EQ(AskStatus(stale, &report, &error), vhd::kDevNotExist) << error;

  // A new server takes the stale one's place, never a live one's or a file's.
  StandInHost other;
  std::unique_ptr<Server> second;
  EXPECT_EQ(Server::Start(stale, &other, &second, &error), vhd::kOk) << error;
  EXPECT_EQ(AskStatus(stale, &report, &error), vhd::kOk) << error;
  std::unique_ptr<Server> third;
  EXPECT_EQ(Server::Start(stale, &other, &third, &error), vhd::kAlreadyExists);
  const std::string file = scratch_ / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(Server::Start(file, &other, &third, &error), vhd::kFileExists);
}

TEST_F(ControlChannel, AnotherUserIsRefusedByItsCredentials) {
  if (!ktvhd_test::IsRoot()) GTEST_SKIP() << ktvhd_test::kNeedsRoot << "needs another user to ask";
  // Open the way so that only the peer check stands between them.
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain calls only: this is the child of a threaded process.
    close(out[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
    const char request[] = "status\n";
    ssize_t ignored = write(fd, request, sizeof(request) - 1);
    (void)ignored;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
      ignored = write(out[1], buffer, static_cast<size_t>(n));
    }
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answer.rfind("result 5 ", 0), 0u) << answer;
  EXPECT_EQ(answer.find("level"), std::string::npos) << answer;
}

TEST(ControlClient, AServersWordsReachTheUserWithoutControlCharacters) {
  ktvhd_test::ScratchDir scratch;
  const std::string path = scratch / "raw";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread server([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    const std::string reply = "ktvhd-control 1\nresult 87 no\x1b]0;title\x07 way\n";
    ssize_t ignored = write(fd, reply.data(), reply.size());
    (void)ignored;
    char buffer[64];
    ignored = read(fd, buffer, sizeof(buffer));
    close(fd);
  });
  StatusReport report;
  std::string error;
  EXPECT_EQ(AskStatus(path, &report, &error), vhd::kInvalidParameter);
  EXPECT_EQ(error, "no?]0;title? way");
  server.join();
  close(listener);
}

// A stand-in server that answers any request with `lines` lines of the
// kind that request lists (levels for a status, files left for a merge),
// or fewer when the client hangs up first, and then a success.
class ListingServer {
 public:
  ListingServer(const std::string& path, size_t lines) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(listener_, 1) == 0;
    thread_ = std::thread([this, lines] { Serve(lines); });
  }
  ~ListingServer() { Finish(); }
  bool bound() const { return bound_; }
  // Waits for it to end; how many lines it sent before the client hung up
  // or it was done.
  size_t Finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return sent_;
  }

 private:
  void Serve(size_t lines) {
    if (!bound_) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const auto send_all = [fd](const std::string& text) {
      return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    };
    bool open = send_all(std::string(kGreeting) + "\n");
    std::string request;
    char c = 0;
    while (open && read(fd, &c, 1) == 1 && c != '\n') request += c;
    const bool merge = request.rfind("merge ", 0) == 0;
    if (open && merge) open = send_all("started 1 1\n");
    while (open && sent_ < lines) {
      std::string batch;
      const size_t first = sent_;
      for (; sent_ < lines && sent_ < first + 64; ++sent_) {
        const std::string name = "/flood/" + std::to_string(sent_) + ".vhd";
        batch += merge ? LeftLine(name) : LevelLine(uint32_t(sent_), {10, 100 + sent_, name});
      }
      open = send_all(batch);
    }
    if (open) send_all(ResultLine(0, ""));
    close(fd);
  }

  int listener_ = -1;
  bool bound_ = false;
  size_t sent_ = 0;
  std::thread thread_;
};

// A server lists no more than a chain holds: as many levels as the engine
// opens are taken, one more is refused, and one that floods is dropped
// before it has sent much, whoever runs it.
TEST(ControlClient, AListLongerThanAChainIsRefusedNotKept) {
  constexpr size_t kFlood = 1000 * 1000;
  struct Case {
    bool merge;
    size_t lines;
    vhd::Status expected;
  };
  const Case cases[] = {
      {false, vhd::kMaxChainDepth, vhd::kOk},
      {false, vhd::kMaxChainDepth + 1, vhd::kInvalidData},
      {false, kFlood, vhd::kInvalidData},
      {true, vhd::kMaxChainDepth, vhd::kOk},
      {true, vhd::kMaxChainDepth + 1, vhd::kInvalidData},
      {true, kFlood, vhd::kInvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.merge ? "merge" : "status") + " with " + std::to_string(c.lines));
    ktvhd_test::ScratchDir scratch;
    const std::string path = scratch / "lists";
    ListingServer server(path, c.lines);
    ASSERT_TRUE(server.bound()) << strerror(errno);
    size_t kept = 0;
    vhd::Status code = vhd::kOk;
    std::string error;
    if (c.merge) {
      MergeReply reply;
      code = AskMerge(path, 10, 101, 1, true, nullptr, &reply, &error);
      kept = reply.left.size();
    } else {
      StatusReport report;
      code = AskStatus(path, &report, &error);
      kept = report.levels.size();
    }
    // The client hung up, so the flood stopped: what it sent beyond the
    // bound is what the socket's buffers held.
    const size_t sent = server.Finish();
    EXPECT_EQ(code, c.expected) << error;
    if (c.expected == vhd::kOk) {
      EXPECT_EQ(kept, c.lines);
    } else {
      EXPECT_EQ(kept, 0u);
      EXPECT_LT(sent, kFlood);
      EXPECT_EQ(error, c.merge ? "the server named more files left than a chain has levels "
                                 "(at most 256)"
                               : "the server listed more levels than a chain has (at most 256)");
    }
  }
}

// A server of another user: a socket bound at path, listened on (with
// room for backlog waiting connections) by a child process running as
// user, so that a client sees that user's credentials on it. The child
// runs serve(listener, stop) until stop, a pipe's end, reads as closed;
// only the child holds the listener, so a connect still waiting ends with
// it. Serve makes plain calls only: it runs in the child of a threaded
// process.
class OtherUsersServer {
 public:
  OtherUsersServer(const std::string& path, uid_t user, int backlog, void (*serve)(int, int)) {
    address_.sun_family = AF_UNIX;
    std::strcpy(address_.sun_path, path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    int ready[2] = {-1, -1};
    int stop[2] = {-1, -1};
    if (bind(listener, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) == 0 &&
        pipe(ready) == 0 && pipe(stop) == 0) {
      child_ = fork();
    }
    if (child_ == 0) {
      close(ready[0]);
      close(stop[1]);
      if (setgid(user) != 0 || setuid(user) != 0 || listen(listener, backlog) != 0) _exit(3);
      const char ok = 1;
      if (write(ready[1], &ok, 1) != 1) _exit(4);
      serve(listener, stop[0]);
      _exit(0);
    }
    close(listener);
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char ok = 0;
    started_ = child_ > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
  }
  OtherUsersServer(const OtherUsersServer&) = delete;
  OtherUsersServer& operator=(const OtherUsersServer&) = delete;
  ~OtherUsersServer() { Stop(); }

  bool started() const { return started_; }
  const sockaddr_un& address() const { return address_; }
  // Ends the child; its exit status, or -1 when there was none to wait for.
  int Stop() {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    if (child_ <= 0) return -1;
    int status = 0;
    const pid_t waited = waitpid(child_, &status, 0);
    child_ = -1;
    return waited > 0 ? status : -1;
  }

 private:
  sockaddr_un address_{};
  pid_t child_ = -1;
  int stop_ = -1;
  bool started_ = false;
};

// Root may ask another user's server for its status (named by that user),
// and gives up on one that greets and then says nothing rather than wait
// for it; asked as any server, it is told nothing.
TEST(ControlClient, AnotherUsersServerIsAskedOnlyByNameAndNotWaitedForLong) {
  if (!ktvhd_test::IsRoot()) GTEST_SKIP() << ktvhd_test::kNeedsRoot << "needs another user";
  constexpr uid_t kUser = 65534;
  ktvhd_test::ScratchDir scratch;
  const std::string path = scratch / "stalls";
  OtherUsersServer server(path, kUser, 4, [](int listener, int stop) {
    for (int served = 0; served < 4; ++served) {
      pollfd watched[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(watched, 2, 60 * 1000) <= 0 || watched[1].revents != 0) break;
      const int fd = accept(listener, nullptr, nullptr);
      // The client that refuses this user has hung up already.
      const char greeting[] = "ktvhd-control 1\n";
      ssize_t ignored = send(fd, greeting, sizeof(greeting) - 1, MSG_NOSIGNAL);
      (void)ignored;  // and then nothing, with the connection left open
    }
  });
  ASSERT_TRUE(server.started());

  StatusReport report;
  std::string error;
  EXPECT_EQ(AskStatus(path, &report, &error), vhd::kAccessDenied) << error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AskStatusOfUser(path, kUser, &report, &error), vhd::kTimeout) << error;
  EXPECT_EQ(error, "the server did not answer in time");
  // It stalls for a minute; the client gave up long before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A user's servers asked by one deadline have its 5 s together: the
  // first uses them up, and the next is not asked.
  const auto together = std::chrono::steady_clock::now();
  const auto deadline = OtherUsersDeadline();
  EXPECT_EQ(AskStatusOfUser(path, kUser, deadline, &report, &error), vhd::kTimeout) << error;
  EXPECT_EQ(error, "the server did not answer in time");
  EXPECT_EQ(AskStatusOfUser(path, kUser, deadline, &report, &error), vhd::kTimeout) << error;
  EXPECT_EQ(error, "the time this user's servers have was used up");
  EXPECT_LT(std::chrono::steady_clock::now() - together, 8s);

  const int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Nor for one that never accepts, its queue of connections full: the
// connect itself would wait for ever.
TEST(ControlClient, AnotherUsersServerThatNeverAcceptsIsNotWaitedForLong) {
  if (!ktvhd_test::IsRoot()) GTEST_SKIP() << ktvhd_test::kNeedsRoot << "needs another user";
  constexpr uid_t kUser = 65534;
  ktvhd_test::ScratchDir scratch;
  const std::string path = scratch / "full";
  // A queue of one, which the test fills; nothing is ever accepted.
  OtherUsersServer server(path, kUser, 0, [](int, int stop) {
    char ignored;
    while (read(stop, &ignored, 1) < 0 && errno == EINTR) {
    }
  });
  ASSERT_TRUE(server.started());
  sockaddr_un address = server.address();
  const int filler = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  vhd::Status code = vhd::kOk;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  std::thread asker([&] {
    StatusReport report;
    std::string said;
    const vhd::Status got = AskStatusOfUser(path, kUser, &report, &said);
    std::lock_guard<std::mutex> lock(mutex);
    code = got;
    error = said;
    done = true;
    answered.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    in_time = answered.wait_for(lock, 30s, [&] { return done; });
  }
  const int status = server.Stop();  // which ends a connect still waiting
  asker.join();
  EXPECT_TRUE(in_time) << "the client waited for the connection for as long as the server lived";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  if (in_time) {
    EXPECT_EQ(code, vhd::kTimeout) << error;
    EXPECT_EQ(error, "the server did not accept the connection in time");
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(filler);
}

TEST(ControlLocations, EachUserHasItsServingFolder) {
  EXPECT_EQ(ServingFolderFor(0, "/run/user/0"), "/run/ktvhd-serve");
  EXPECT_EQ(ServingFolderFor(1000, "/run/user/1000"), "/run/user/1000/ktvhd-serve");
  EXPECT_EQ(ServingFolderFor(1000, nullptr), "/tmp/ktvhd-serve-1000");
  EXPECT_EQ(ServingFolderFor(1000, "relative"), "/tmp/ktvhd-serve-1000");
  EXPECT_EQ(ServingSocketPath("/run/ktvhd-serve", 42), "/run/ktvhd-serve/42.control");
  EXPECT_EQ(AttachmentSocketPath("/run/ktvhd/1-2"), "/run/ktvhd/1-2/control");
}

TEST(ControlLocations, OnlyAFolderClosedToOthersIsUsed) {
  ktvhd_test::ScratchDir scratch;
  const std::string folder = scratch / "serve";
  ASSERT_EQ(EnsurePrivateFolder(folder), vhd::kOk);
  struct stat info;
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(FolderIsTrusted(folder, geteuid()));
  std::ofstream(folder + "/77.control") << "";
  std::ofstream(folder + "/x.control") << "";
  std::ofstream(folder + "/77.other") << "";
  EXPECT_EQ(ServingSocketsIn(folder, geteuid()), std::vector<std::string>{folder + "/77.control"});

  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(EnsurePrivateFolder(folder), vhd::kAccessDenied);
  EXPECT_FALSE(FolderIsTrusted(folder, geteuid()));
  EXPECT_TRUE(ServingSocketsIn(folder, geteuid()).empty());

  const std::string link = scratch / "link";
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  EXPECT_EQ(EnsurePrivateFolder(link), vhd::kAccessDenied);
  EXPECT_FALSE(FolderIsTrusted(link, geteuid()));
}

TEST(ControlLocations, TheSocketsOfEndedServersAreRemoved) {
  ktvhd_test::ScratchDir scratch;
  const std::string folder = scratch / "serve";
  ASSERT_EQ(EnsurePrivateFolder(folder), vhd::kOk);
  // A socket of a process that has ended goes; a live one's and other
  // files stay.
  const std::string ended = folder + "/2147483646.control";
  const std::string live = ServingSocketPath(folder, getpid());
  for (const std::string& path : {ended, live}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    close(fd);
  }
  std::ofstream(folder + "/2147483645.control") << "";
  RemoveEndedServersSockets(folder);
  struct stat gone;
  EXPECT_NE(lstat(ended.c_str(), &gone), 0);
  EXPECT_EQ(lstat(live.c_str(), &gone), 0);
  EXPECT_EQ(lstat((folder + "/2147483645.control").c_str(), &gone), 0);
}

}  // namespace
}  // namespace control
