// ktvhd serve as a user runs it: the URI it prints, clients through it, a
// clean stop on a signal, its refusals, a served disk refusing attach,
// merge and compaction, and an attached disk refusing to be served.
#include <fcntl.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "nbd_test/nbd_server.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"

extern char** environ;

namespace {

using ktvhd_test::ScratchDir;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::ReadThrough;
using vhd_test::RunTool;
using vhd_test::ToolResult;

constexpr uint64_t kMiB = 1ull << 20;

// ktvhd with its standard output on a pipe we read line by line; its
// standard error (nbdkit's messages too) in a file. With temporary, a
// folder made here, that is its TMPDIR: where serve makes the folder for
// nbdkit's pid file, which it removes when it ends but not when killed.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::string& error_log,
               const std::string& temporary = "")
      : error_log_(error_log) {
    std::vector<std::string> argv = {KTVHD_NBD_TEST_KTVHD};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (temporary.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    }
    if (!temporary.empty()) {
      mkdir(temporary.c_str(), 0700);
      env.push_back("TMPDIR=" + temporary);
    }
    const std::string preload = KTVHD_NBD_TEST_PRELOAD;
    if (!preload.empty()) {
      env.push_back("LD_PRELOAD=" + preload);
      env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of standard output, without its newline; empty after
  // timeout_ms or at the end.
  std::string ReadLine(int timeout_ms) {
    std::string line;
    for (;;) {
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return std::string();
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends signal and waits for the exit status (-1: killed by a signal).
  int StopWith(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits for the exit status without a signal (-1: killed by a signal).
  int Wait() { return StopWith(0); }

  // True when standard output reaches its end (every process holding it
  // closed it) within timeout_ms, after the lines not read yet.
  bool AtEnd(int timeout_ms) {
    for (;;) {
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  pid_t pid() const { return pid_; }

  // As a reader that goes away before reading anything.
  void CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  std::string Errors() const {
    std::vector<uint8_t> bytes = vhd_test::ReadAll(error_log_);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::string error_log_;
};

// The value of a string member of a one-line JSON object.
std::string JsonText(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t start = at + marker.size();
  return json.substr(start, json.find('"', start) - start);
}

// Under the sanitizer runtimes nbdkit may hang in its exit handlers after
// closing every disk; ktvhd then kills it after its wait and says so with
// status 1.
bool CleanStop(int status) {
  return status == 0 || (status == 1 && std::string(KTVHD_NBD_TEST_PRELOAD) != "");
}

TEST(Serve, PrintsTheUriServesChildrenAndStopsCleanlyOnASignal) {
  std::string missing = nbd_test::MissingTools({"qemu-io"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  MakeDisk(dir / "base.vhd", 8 * kMiB);
  mkdir((dir / "desks").c_str(), 0755);
  const std::string socket = dir / "serve.sock";
  ServeProcess serve(
      {"serve", dir / "base.vhd", "--children", dir / "desks", "--socket", socket, "--json"},
      dir / "serve.err", dir / "serve.tmp");
  const std::string line = serve.ReadLine(30000);
  ASSERT_NE(line, "") << serve.Errors();
  EXPECT_EQ(line.rfind("{\"ok\":true,", 0), 0u) << line;
  EXPECT_EQ(JsonText(line, "uri"), "nbd+unix:///NAME?socket=" + socket) << line;
  EXPECT_EQ(JsonText(line, "children"), dir / "desks") << line;

  const std::string uri = "nbd+unix:///desk1?socket=" + socket;
  ToolResult io = RunTool({"qemu-io", "-f", "raw", "-c", "write -P 0x6b 0 64k", uri});
  EXPECT_EQ(io.exit_code, 0) << io.output << serve.Errors();
  EXPECT_TRUE(CleanStop(serve.StopWith(SIGTERM))) << serve.Errors();
  EXPECT_EQ(vhd_test::FolderEntries(dir / "serve.tmp"), std::vector<std::string>{})
      << "its temporary folder is left";
  EXPECT_EQ(ReadThrough(dir / "desks/desk1.vhd", 0, 64 * 1024),
            std::vector<uint8_t>(64 * 1024, 0x6b));
  EXPECT_FALSE(vhd_test::FileExists(socket));
}

// A loopback port nobody listens on right now.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TEST(Serve, ListensOnLoopbackTcpWhenAsked) {
  std::string missing = nbd_test::MissingTools({"nbdinfo"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 8 * kMiB);
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ServeProcess serve({"serve", dir / "disk.vhd", "--read-only", "--listen", listen, "--json"},
                     dir / "serve.err");
  const std::string line = serve.ReadLine(30000);
  EXPECT_EQ(JsonText(line, "uri"), "nbd://" + listen + "/") << line << serve.Errors();
  EXPECT_NE(line.find("\"socket\":null"), std::string::npos) << line;
  EXPECT_NE(line.find("\"read_only\":true"), std::string::npos) << line;
  ToolResult info = RunTool({"nbdinfo", JsonText(line, "uri")});
  EXPECT_NE(info.output.find("export-size: 8388608"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("is_read_only: true"), std::string::npos) << info.output;
  EXPECT_TRUE(CleanStop(serve.StopWith(SIGHUP))) << serve.Errors();
}

TEST(Serve, ADiskServedForWritingRefusesAttachMergeAndCompaction) {
  std::string missing = nbd_test::MissingTools({});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  MakeDisk(dir / "base.vhd", 8 * kMiB);
  MakeChild(dir / "child.vhd", dir / "base.vhd");
  {
    ServeProcess serve({"serve", dir / "child.vhd", "--socket", dir / "s.sock"}, dir / "serve.err");
    const std::string line = serve.ReadLine(30000);
    ASSERT_EQ(line.rfind("serving " + dir / "child.vhd" + " at nbd+unix:///?socket=", 0), 0u)
        << line << serve.Errors();
    ToolResult attach = RunTool({KTVHD_NBD_TEST_KTVHD, "attach", dir / "child.vhd"});
    EXPECT_EQ(attach.exit_code, 1) << attach.output;
    EXPECT_NE(attach.output.find("error 32"), std::string::npos) << attach.output;
    if (attach.exit_code == 0) RunTool({KTVHD_NBD_TEST_KTVHD, "detach", dir / "child.vhd"});
    ToolResult merge = RunTool({KTVHD_NBD_TEST_KTVHD, "merge", dir / "child.vhd"});
    EXPECT_EQ(merge.exit_code, 1) << merge.output;
    EXPECT_NE(merge.output.find("error 32"), std::string::npos) << merge.output;
    ToolResult compact = RunTool({KTVHD_NBD_TEST_KTVHD, "compact", dir / "child.vhd"});
    EXPECT_EQ(compact.exit_code, 1) << compact.output;
    EXPECT_NE(compact.output.find("error 32"), std::string::npos) << compact.output;
    // The commands that only read refuse it too, unless told to share
    // (-U), when they read it with a warning.
    for (const char* command : {"map", "convert"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {KTVHD_NBD_TEST_KTVHD, command, dir / "child.vhd"};
      if (std::string(command) == "convert") args.push_back(dir / "copy.vhd");
      ToolResult refused = RunTool(args);
      EXPECT_EQ(refused.exit_code, 1) << refused.output;
      EXPECT_NE(refused.output.find("error 32 (ERROR_SHARING_VIOLATION)"), std::string::npos)
          << refused.output;
      EXPECT_NE(refused.output.find("-U (--force-share) reads it anyway"), std::string::npos)
          << refused.output;
      args.insert(args.begin() + 2, "-U");
      ToolResult shared = RunTool(args);
      EXPECT_EQ(shared.exit_code, 0) << shared.output;
      EXPECT_NE(shared.output.find(std::string("ktvhd ") + command + ": warning: " +
                                   (dir / "child.vhd") + " is open for writing elsewhere"),
                std::string::npos)
          << shared.output;
    }
    ToolResult map =
        RunTool({KTVHD_NBD_TEST_KTVHD, "map", "--force-share", "--json", dir / "child.vhd"});
    EXPECT_EQ(map.exit_code, 0) << map.output;
    EXPECT_NE(map.output.find("\"virtual_size\":8388608"), std::string::npos) << map.output;
    EXPECT_TRUE(CleanStop(serve.StopWith(SIGINT))) << serve.Errors();
  }
  ToolResult merge = RunTool({KTVHD_NBD_TEST_KTVHD, "merge", dir / "child.vhd"});
  EXPECT_EQ(merge.exit_code, 0) << merge.output;
}

TEST(Serve, ADiskAttachedForWritingCannotBeServedForWriting) {
  std::string missing = nbd_test::MissingTools({});
  if (!missing.empty()) GTEST_SKIP() << missing;
  // Asked of the machine, not of ktvhd attach: where disks can be attached,
  // an attach that fails fails this test.
  const std::string lacks = ktvhd_test::AttachLacks();
  if (!lacks.empty()) GTEST_SKIP() << lacks;
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 8 * kMiB);
  ToolResult attach = RunTool({KTVHD_NBD_TEST_KTVHD, "attach", dir / "disk.vhd"});
  ASSERT_EQ(attach.exit_code, 0) << attach.output;
  const std::vector<uint8_t> before = vhd_test::ReadAll(dir / "disk.vhd");
  ServeProcess serve({"serve", dir / "disk.vhd", "--socket", dir / "s.sock"}, dir / "serve.err");
  const std::string line = serve.ReadLine(30000);
  const int status = serve.StopWith(SIGTERM);
  // The refusal changed no byte of the disk.
  EXPECT_TRUE(vhd_test::ReadAll(dir / "disk.vhd") == before)
      << "the refused serve changed the disk";
  ToolResult detach = RunTool({KTVHD_NBD_TEST_KTVHD, "detach", dir / "disk.vhd"});
  EXPECT_EQ(detach.exit_code, 0) << detach.output;
  EXPECT_EQ(line, "") << "served while attached";
  EXPECT_EQ(status, 1);
  EXPECT_NE(serve.Errors().find("in use"), std::string::npos) << serve.Errors();
}

// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) children.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return children;
}

// Whether pid is a process that has not ended (a zombie has).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string state;
  return rest >> state && state != "Z" && state != "X";
}

// The number in a pid file, or -1.
pid_t PidIn(const std::string& path) {
  std::ifstream file(path);
  long pid = -1;
  return file >> pid ? static_cast<pid_t>(pid) : -1;
}

// As qemu-nbd --fork: the command returns once a client can connect, its
// output closed, and leaves the server named by the pid file; SIGTERM to
// that process stops it as Ctrl-C does, taking the socket and the pid file
// with it.
TEST(Serve, ForkReturnsOnceServingAndThePidFileNamesTheServer) {
  std::string missing = nbd_test::MissingTools({"nbdinfo"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 8 * kMiB);
  const std::string socket = dir / "s.sock";
  const std::string pid_file = dir / "serve.pid";
  ServeProcess serve(
      {"serve", dir / "disk.vhd", "--fork", "--pid-file", pid_file, "--socket", socket, "--json"},
      dir / "serve.err");
  const pid_t command = serve.pid();
  const std::string line = serve.ReadLine(30000);
  EXPECT_EQ(JsonText(line, "uri"), "nbd+unix:///?socket=" + socket) << line << serve.Errors();
  EXPECT_EQ(serve.Wait(), 0) << serve.Errors();
  EXPECT_TRUE(serve.AtEnd(30000)) << "the server still holds the command's output";

  const pid_t server = PidIn(pid_file);
  ASSERT_GT(server, 0) << vhd_test::FileExists(pid_file);
  EXPECT_NE(server, command);
  EXPECT_TRUE(Running(server));
  EXPECT_EQ(ChildrenOf(server).size(), 1u) << "the named process is not the one running nbdkit";
  ToolResult info = RunTool({"nbdinfo", JsonText(line, "uri")});
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_NE(info.output.find("export-size: 8388608"), std::string::npos) << info.output;

  ASSERT_EQ(kill(server, SIGTERM), 0);
  for (int i = 0; i < 6000 && Running(server); ++i) usleep(10000);
  EXPECT_FALSE(Running(server));
  EXPECT_FALSE(vhd_test::FileExists(socket));
  EXPECT_FALSE(vhd_test::FileExists(pid_file));
}

// Whoever reads serve's output may be gone before the URI is written
// (serve | true, or the reader of a --fork caller): serve does not die of
// it but serves on, and stops as usual, taking its temporary folder, the
// pid file and the socket with it.
TEST(Serve, ServesOnWhenItsOutputIsClosed) {
  std::string missing = nbd_test::MissingTools({"nbdinfo"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "--fork" : "in the foreground");
    ScratchDir dir;
    MakeDisk(dir / "disk.vhd", 8 * kMiB);
    const std::string socket = dir / "s.sock";
    const std::string pid_file = dir / "serve.pid";
    std::vector<std::string> args = {"serve",      dir / "disk.vhd", "--pid-file",
                                     pid_file,     "--socket",       socket};
    if (fork) args.push_back("--fork");
    ServeProcess serve(args, dir / "serve.err", dir / "serve.tmp");
    serve.CloseOutput();
    if (fork) {
      EXPECT_EQ(serve.Wait(), 0) << serve.Errors();
    } else {
      for (int i = 0; i < 3000 && !vhd_test::FileExists(pid_file); ++i) usleep(10000);
    }
    const pid_t server = PidIn(pid_file);
    ASSERT_GT(server, 0) << serve.Errors();
    ToolResult info = RunTool({"nbdinfo", "nbd+unix:///?socket=" + socket});
    EXPECT_EQ(info.exit_code, 0) << info.output << serve.Errors();
    EXPECT_NE(info.output.find("export-size: 8388608"), std::string::npos) << info.output;
    if (fork) {
      ASSERT_EQ(kill(server, SIGTERM), 0) << serve.Errors();
      for (int i = 0; i < 6000 && Running(server); ++i) usleep(10000);
      EXPECT_FALSE(Running(server));
    } else {
      EXPECT_TRUE(CleanStop(serve.StopWith(SIGTERM))) << serve.Errors();
    }
    EXPECT_FALSE(vhd_test::FileExists(pid_file));
    EXPECT_FALSE(vhd_test::FileExists(socket));
    EXPECT_EQ(vhd_test::FolderEntries(dir / "serve.tmp"), std::vector<std::string>{});
  }
}

// A server that cannot serve says why before --fork returns, nbdkit's own
// message included, and the command fails.
TEST(Serve, ForkOfADiskNbdkitRefusesFailsWithItsMessage) {
  std::string missing = nbd_test::MissingTools({});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  vhd_test::WriteAll(dir / "zeros.vhd", std::vector<uint8_t>(4 * kMiB, 0));
  const std::string pid_file = dir / "serve.pid";
  ServeProcess serve(
      {"serve", dir / "zeros.vhd", "--fork", "--pid-file", pid_file, "--socket", dir / "s.sock"},
      dir / "serve.err");
  EXPECT_TRUE(serve.AtEnd(60000));
  EXPECT_EQ(serve.Wait(), 1);
  EXPECT_NE(serve.Errors().find("nbdkit: error: " + dir / "zeros.vhd"), std::string::npos)
      << serve.Errors();
  EXPECT_NE(serve.Errors().find("cannot serve " + dir / "zeros.vhd"), std::string::npos)
      << serve.Errors();
  EXPECT_FALSE(vhd_test::FileExists(pid_file));
}

// As qemu-nbd -x: the export name is the one a client must ask for; the
// pid file of a server in the foreground names the command itself.
TEST(Serve, TheExportNameIsTheOneAClientMayAskFor) {
  std::string missing = nbd_test::MissingTools({"nbdinfo"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 8 * kMiB);
  const std::string socket = dir / "s.sock";
  const std::string pid_file = dir / "serve.pid";
  ServeProcess serve({"serve", dir / "disk.vhd", "--read-only", "--export-name", "vm 1", "--socket",
                      socket, "--pid-file", pid_file},
                     dir / "serve.err");
  const std::string uri = "nbd+unix:///vm%201?socket=" + socket;
  ASSERT_EQ(serve.ReadLine(30000), "serving " + dir / "disk.vhd" + " at " + uri) << serve.Errors();
  EXPECT_EQ(PidIn(pid_file), serve.pid());
  ToolResult named = RunTool({"nbdinfo", uri});
  EXPECT_EQ(named.exit_code, 0) << named.output;
  EXPECT_NE(named.output.find("export-size: 8388608"), std::string::npos) << named.output;
  for (const std::string& other :
       {"nbd+unix:///?socket=" + socket, "nbd+unix:///vm2?socket=" + socket}) {
    ToolResult refused = RunTool({"nbdinfo", other});
    EXPECT_NE(refused.exit_code, 0) << other << ": " << refused.output;
  }
  ToolResult list = RunTool({"nbdinfo", "--list", "nbd+unix:///?socket=" + socket});
  EXPECT_NE(list.output.find("export=\"vm 1\""), std::string::npos) << list.output;
  EXPECT_TRUE(CleanStop(serve.StopWith(SIGTERM))) << serve.Errors();
  EXPECT_FALSE(vhd_test::FileExists(pid_file));
}

// A serve killed with SIGKILL leaves nbdkit's socket behind; the next serve
// on that path removes it, as nobody listens there, but leaves a socket
// somebody listens on and a file that is no socket. An nbdkit that ends
// while serving (here aborted) is the serve's failure, said as such.
TEST(Serve, AKilledServesSocketDoesNotBlockTheNextAndAnAbortedServeFails) {
  std::string missing = nbd_test::MissingTools({});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 8 * kMiB);
  const std::string socket = dir / "s.sock";
  const std::string serving = "serving " + dir / "disk.vhd" + " at nbd+unix:///?socket=" + socket;
  {
    // Its temporary folder in ours: a serve killed so cannot remove it, and
    // the scratch folder takes it along.
    ServeProcess killed({"serve", dir / "disk.vhd", "--read-only", "--socket", socket},
                        dir / "killed.err", dir / "killed.tmp");
    ASSERT_EQ(killed.ReadLine(30000), serving) << killed.Errors();
    const std::vector<pid_t> nbdkit = ChildrenOf(killed.pid());
    ASSERT_EQ(nbdkit.size(), 1u);
    killed.StopWith(SIGKILL);
    // nbdkit follows its parent out (--exit-with-parent).
    for (int i = 0; i < 1000 && kill(nbdkit[0], 0) == 0; ++i) usleep(10000);
    const std::vector<std::string> left = vhd_test::FolderEntries(dir / "killed.tmp");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("ktvhd-nbd-", 0), 0u) << left[0];
  }
  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0) << "nbdkit removed its socket after all";
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  ServeProcess next({"serve", dir / "disk.vhd", "--read-only", "--socket", socket},
                    dir / "next.err", dir / "next.tmp");
  ASSERT_EQ(next.ReadLine(30000), serving) << next.Errors();

  ToolResult taken = RunTool(
      {KTVHD_NBD_TEST_KTVHD, "serve", dir / "disk.vhd", "--read-only", "--socket", socket}, 60);
  EXPECT_EQ(taken.exit_code, 1) << taken.output;
  EXPECT_NE(taken.output.find("another server is listening on " + socket), std::string::npos)
      << taken.output;
  vhd_test::WriteAll(dir / "plain", {1, 2, 3});
  ToolResult plain = RunTool(
      {KTVHD_NBD_TEST_KTVHD, "serve", dir / "disk.vhd", "--read-only", "--socket", dir / "plain"},
      60);
  EXPECT_EQ(plain.exit_code, 1) << plain.output;
  EXPECT_EQ(vhd_test::ReadAll(dir / "plain"), (std::vector<uint8_t>{1, 2, 3}));

  const std::vector<pid_t> nbdkit = ChildrenOf(next.pid());
  ASSERT_EQ(nbdkit.size(), 1u);
  kill(nbdkit[0], SIGABRT);
  EXPECT_EQ(next.Wait(), 1) << next.Errors();
  // A serve whose nbdkit ended on its own still removes its folder.
  EXPECT_EQ(vhd_test::FolderEntries(dir / "next.tmp"), std::vector<std::string>{});
  EXPECT_EQ(next.ReadLine(1000), "press Ctrl-C to stop");
  EXPECT_EQ(next.ReadLine(1000), "") << "no \"stopped serving\" after nbdkit ended on its own";
  EXPECT_NE(next.Errors().find("cannot serve " + dir / "disk.vhd" +
                               ": nbdkit was killed by signal 6 (Aborted) while serving"),
            std::string::npos)
      << next.Errors();
}

TEST(Serve, RefusesBadUsageAndReportsADiskNbdkitCannotServe) {
  std::string missing = nbd_test::MissingTools({});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {{"serve", dir / "d.vhd", "--socket", dir / "s", "--listen", "127.0.0.1:10809"},
       2,
       "--socket and --listen exclude each other"},
      {{"serve", dir / "d.vhd", "--listen", "127.0.0.1"}, 2, "--listen takes ADDRESS:PORT"},
      {{"serve", dir / "d.vhd", "--listen", "127.0.0.1:99999"}, 2, "--listen takes ADDRESS:PORT"},
      {{"serve", dir / "d.vhd", "--children", dir.path(), "--export-name", "vm1"},
       2,
       "--export-name names the one export of a single disk"},
      {{"serve", dir / "missing.vhd", "--socket", dir / "s"}, 1, "cannot serve /tmp"},
      {{"serve", dir / "missing.vhd", "--fork"}, 1, "cannot serve /tmp"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KTVHD_NBD_TEST_KTVHD};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ToolResult run = RunTool(argv, 60);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

}  // namespace
