// list beside a disk served by a user who is not root: run by that user,
// the disks it serves and a note that the attached ones, whose records are
// root's, are left out; run by root, every user's. The user is a throwaway
// uid with no account, so that its serving folder holds only what the test
// puts there; switching to it needs root (and setpriv, for the tool).
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attach/state_dir.h"
#include "cli_fixture.h"
#include "control/locations.h"
#include "control/server.h"

namespace ktvhd_cli_test {
namespace {

// A serving process's control channel, holding a chain it reports and
// merging nothing.
class ReportsLevels : public control::Host {
 public:
  explicit ReportsLevels(std::vector<control::Level> levels) : levels_(std::move(levels)) {}
  std::vector<control::Level> Levels() override { return levels_; }
  vhd::Status Merge(uint32_t, uint32_t, const vhd::ProgressCallback&, std::vector<std::string>*,
                    std::string*) override {
    return vhd::kNotSupported;
  }

 private:
  std::vector<control::Level> levels_;
};

// A child process running as uid with a control server in that user's
// serving folder (the one "ktvhd serve" uses without XDG_RUNTIME_DIR),
// until the object goes.
class StandInServerAs {
 public:
  StandInServerAs(uid_t uid, const std::vector<control::Level>& levels) {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      unsetenv("XDG_RUNTIME_DIR");
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(2);
      }
      ReportsLevels host(levels);
      const std::string folder = control::ServingFolder();
      std::unique_ptr<control::Server> server;
      std::string error;
      if (control::EnsurePrivateFolder(folder) != vhd::kOk ||
          control::Server::Start(control::ServingSocketPath(folder, getpid()), &host, &server,
                                 &error) != vhd::kOk) {
        _exit(3);
      }
      const char ok = 1;
      if (write(ready[1], &ok, 1) != 1) _exit(4);
      char ignored;
      while (read(stop[0], &ignored, 1) > 0) {
      }
      server->Stop();
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char ok = 0;
    started_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~StandInServerAs() {
    if (stop_ >= 0) close(stop_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool started_ = false;
};

class ListAsAUser : public CliTest {
 protected:
  void SetUp() override {
    if (!ktvhd_test::IsRoot())
      GTEST_SKIP() << ktvhd_test::kNeedsRoot << "running the tool as another user needs root";
    if (!ktvhd_test::HaveTool("setpriv"))
      GTEST_SKIP() << ktvhd_test::kNeedsTool << "setpriv is missing";
    // The folder of attachment records, as the first attachment makes it
    // (root's alone), unless an attachment made it meanwhile.
    struct stat info;
    if (stat(attach::kStateRoot, &info) != 0) {
      ASSERT_TRUE(mkdir(attach::kStateRoot, 0700) == 0 || errno == EEXIST) << strerror(errno);
    }
    for (uid_ = 61000 + static_cast<uid_t>(getpid() % 2000);; ++uid_) {
      serving_folder_ = control::ServingFolderFor(uid_, nullptr);
      if (getpwuid(uid_) == nullptr && lstat(serving_folder_.c_str(), &info) != 0) break;
    }
  }
  void TearDown() override {
    // The stand-in removed its socket; the folder is this test's.
    if (!serving_folder_.empty()) rmdir(serving_folder_.c_str());
  }

  ToolRun RunAsTheUser(const std::vector<std::string>& args) const {
    ToolOptions options;
    const std::string id = std::to_string(uid_);
    options.launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    options.unset = {"XDG_RUNTIME_DIR"};
    return Run(args, options);
  }

  uid_t uid_ = 0;
  std::string serving_folder_;
};

constexpr char kNote[] =
    "ktvhd list: note: the attached disks are not shown: their records are root's, run it as "
    "root to see them\n";

TEST_F(ListAsAUser, ShowsTheDisksItServesAndSaysTheAttachedOnesAreLeftOut) {
  const ToolRun none = RunAsTheUser({"list"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no disk is served by this user\n");
  EXPECT_EQ(none.err, kNote);

  const std::string top = Path("top.vhd");
  const std::string base = Path("base.vhd");
  StandInServerAs server(uid_, {{1, 2, top}, {1, 3, base}});
  ASSERT_TRUE(server.started());
  const std::string holder = "the NBD server of process " + std::to_string(server.pid());

  const ToolRun listed = RunAsTheUser({"list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "served by " + holder + ": " + top + "\n    over " + base + "\n");
  EXPECT_EQ(listed.err, kNote);

  const ToolRun json = RunAsTheUser({"list", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"ok\":true,\"attachments\":null,\"served\":[{\"server\":\"" + holder +
                          "\",\"image\":\"" + top + "\",\"parents\":[\"" + base +
                          "\"],\"merge\":null}]}\n");
  EXPECT_EQ(json.err, kNote);
}

// Root is handed every user's serving folder, and asks the server it finds
// there, run by that user, about its disk.
class ListByRoot : public ListAsAUser {};

TEST_F(ListByRoot, ShowsWhatAnotherUserServesWithoutItsControlCharacters) {
  // The user's server names its levels: a terminal gets no control byte.
  const std::string top = Path("top\x1b[2J.vhd");
  const std::string base = Path("base.vhd");
  StandInServerAs server(uid_, {{1, 2, top}, {1, 3, base}});
  ASSERT_TRUE(server.started());
  const std::string holder = "the NBD server of process " + std::to_string(server.pid());

  const ToolRun listed = Run({"list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nserved by " + holder + ": " + Path("top?[2J.vhd") + "\n    over " +
                            base + "\n"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;

  const ToolRun json = Run({"list", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(
      json.out.find("{\"server\":\"" + holder + "\",\"image\":\"" + Path("top\\u001b[2J.vhd") +
                    "\",\"parents\":[\"" + base + "\"],\"merge\":null}"),
      std::string::npos)
      << json.out;
}

}  // namespace
}  // namespace ktvhd_cli_test
