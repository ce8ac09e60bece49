#include "nbd_test/nbd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vhd_test/tools.h"
#include "ktvhd_test/environment.h"

extern char** environ;

namespace nbd_test {

namespace {

// What nbdkit -v logs once the plugin has been closed and cleaned up.
constexpr char kUnloadLine[] = "debug: ktvhd: unload plugin";

bool Connects(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

void SleepMilliseconds(long ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// The sanitizer build's plugin needs the sanitizer runtime loaded first.
std::vector<std::string> ServerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  }
  const std::string preload = KTVHD_NBD_TEST_PRELOAD;
  if (!preload.empty()) {
    env.push_back("LD_PRELOAD=" + preload);
    // nbdkit's own allocations are not ours to account for.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  return env;
}

}  // namespace

std::string MissingTools(const std::vector<std::string>& tools) {
  if (access(KTVHD_NBD_TEST_PLUGIN, R_OK) != 0)
    return std::string(ktvhd_test::kNeedsTool) + "the plugin was not built (no nbdkit headers)";
  std::vector<std::string> all = {"nbdkit"};
  all.insert(all.end(), tools.begin(), tools.end());
  for (const std::string& tool : all) {
    if (!ktvhd_test::HaveTool(tool)) return ktvhd_test::kNeedsTool + tool + " is not installed";
  }
  return std::string();
}

pid_t StartClient(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void KillClient(pid_t pid) {
  if (pid < 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

NbdServer::NbdServer(const std::string& folder, const std::vector<std::string>& plugin_args,
                     const std::vector<std::string>& nbdkit_options)
    : socket_(folder + "/nbd.sock"), log_path_(folder + "/nbdkit.log") {
  // A server killed before left its socket behind.
  unlink(socket_.c_str());
  unlink(log_path_.c_str());
  // -v: the log shows each request, and when the plugin was unloaded.
  std::vector<std::string> argv = {"nbdkit", "-f", "-v", "--exit-with-parent", "-U", socket_};
  argv.insert(argv.end(), nbdkit_options.begin(), nbdkit_options.end());
  argv.push_back(KTVHD_NBD_TEST_PLUGIN);
  argv.insert(argv.end(), plugin_args.begin(), plugin_args.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  std::vector<std::string> env = ServerEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&pid_, "nbdkit", &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  int failing_polls = 0;
  for (int i = 0; i < 1200; ++i) {  // 30 s: a loaded machine starts it slowly
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // Refused to start (it reports an error before or while it unloads
    // the plugin); see Stop for why it may not have exited yet.
    const std::string log = Log();
    if (log.find(kUnloadLine) != std::string::npos ||
        (log.find("error:") != std::string::npos && ++failing_polls > 20)) {
      Kill();
      return;
    }
    if (Connects(socket_)) {
      started_ = true;
      return;
    }
    SleepMilliseconds(25);
  }
}

NbdServer::~NbdServer() { Stop(); }

std::string NbdServer::Uri(const std::string& export_name) const {
  return "nbd+unix:///" + export_name + "?socket=" + socket_;
}

std::string NbdServer::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Under the sanitizer runtimes nbdkit can hang in its exit handlers (a
// locale lock in a system library's destructor), after the plugin has
// been closed and unloaded; that counts as a clean exit.
int NbdServer::Stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  int waited_after_unload_ms = 0;
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 20) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Log().find(kUnloadLine) != std::string::npos) {
      waited_after_unload_ms += 20;
      if (waited_after_unload_ms >= 500) break;
    }
    SleepMilliseconds(20);
  }
  const bool unloaded = Log().find(kUnloadLine) != std::string::npos;
  Kill();
  return unloaded ? 0 : -1;
}

void NbdServer::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace nbd_test
