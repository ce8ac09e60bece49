#include "nbd_serving.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_system.h"

extern char** environ;

namespace ktvhd_tool {

namespace {

constexpr char kPluginFile[] = "nbdkit-ktvhd-plugin.so";
// The plugin's name once installed in nbdkit's plugin folder.
constexpr char kInstalledPlugin[] = "ktvhd";
constexpr int kStopSeconds = 30;

// $KTVHD_NBDKIT_PLUGIN, else the plugin beside this program (a build
// tree), else where this installation put it, else nbdkit's own one.
std::string PluginPath() {
  if (const char* chosen = std::getenv("KTVHD_NBDKIT_PLUGIN")) {
    if (*chosen != '\0') return chosen;
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = '\0';
    const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/') + 1);
    for (const std::string& candidate : {folder + kPluginFile, folder + KTVHD_PLUGIN_FROM_BINDIR}) {
      if (candidate != folder && access(candidate.c_str(), R_OK) == 0) return candidate;
    }
  }
  return kInstalledPlugin;
}

bool FileHasContent(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

void SleepMilliseconds(long ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// The signals that stop serving, blocked while we serve so that they are
// taken only where we look for them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True when one arrived within ms.
  bool Wait(long ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    return sigtimedwait(&set_, nullptr, &t) > 0;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

std::vector<std::string> NbdkitArguments(const ServeRequest& request, const std::string& pidfile) {
  std::vector<std::string> argv = {"nbdkit", "-f", "--exit-with-parent", "-P", pidfile};
  if (!request.socket.empty()) {
    argv.insert(argv.end(), {"-U", request.socket});
  } else {
    argv.insert(argv.end(), {"-i", request.address, "-p", request.port});
  }
  if (!request.tls_certificates.empty()) {
    argv.insert(argv.end(), {"--tls=require", "--tls-certificates=" + request.tls_certificates});
  }
  argv.push_back(PluginPath());
  argv.push_back("disk=" + request.disk);
  if (request.read_only) argv.push_back("readonly=true");
  if (!request.children.empty()) argv.push_back("children=" + request.children);
  return argv;
}

// nbdkit's standard output goes to our standard error: ours carries
// results only.
bool Spawn(const std::vector<std::string>& argv, pid_t* pid, std::string* error) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawnp(pid, "nbdkit", &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc == ENOENT ? "nbdkit is not installed" : "cannot start nbdkit";
    return false;
  }
  return true;
}

bool Exited(pid_t pid, int* exit_status) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Asks nbdkit to stop and waits; kills it when it does not.
void Stop(pid_t pid, int* exit_status) {
  kill(pid, SIGTERM);
  for (int waited_ms = 0; waited_ms < kStopSeconds * 1000; waited_ms += 20) {
    if (Exited(pid, exit_status)) return;
    SleepMilliseconds(20);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  *exit_status = 128 + SIGKILL;
}

// A socket file left by a server that was killed (nbdkit's own socket
// outlives a SIGKILL) keeps the next one from binding. It is removed only
// when it is a socket and connecting to it is refused, so nobody listens
// there; anything else at the path is left for nbdkit to refuse.
bool ClearStaleSocket(const std::string& path, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return true;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return true;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const int connect_error = errno;
  close(fd);
  if (listening) {
    *error = "another server is listening on " + path + "; stop it or choose another --socket";
    return false;
  }
  if (connect_error == ECONNREFUSED) unlink(path.c_str());
  return true;
}

// How nbdkit ended, in words: "exited with status 1", "was killed by
// signal 6 (Aborted)".
std::string EndOf(int exit_status) {
  if (exit_status > 128) {
    return "was killed by signal " + std::to_string(exit_status - 128) + " (" +
           strsignal(exit_status - 128) + ")";
  }
  return "exited with status " + std::to_string(exit_status);
}

}  // namespace

std::string ServeUri(const ServeRequest& request) {
  const std::string name = request.children.empty() ? "" : "NAME";
  const bool tls = !request.tls_certificates.empty();
  if (!request.socket.empty()) {
    return std::string(tls ? "nbds+unix" : "nbd+unix") + ":///" + name +
           "?socket=" + request.socket;
  }
  const bool ipv6 = request.address.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + request.address + "]" : request.address;
  return std::string(tls ? "nbds" : "nbd") + "://" + host + ":" + request.port + "/" + name;
}

bool ServeUntilStopped(ServeRequest* request_in, const std::function<void()>& ready,
                       int* exit_status, std::string* error) {
  *exit_status = -1;
  ServeRequest& request = *request_in;
  std::string folder;
  if (!MakeTemporaryFolder("ktvhd-serve-", &folder, error)) return false;
  const std::string pidfile = JoinPath(folder, "nbdkit.pid");
  if (request.socket.empty() && request.address.empty()) {
    request.socket = JoinPath(folder, "nbd.sock");
  }
  if (!request.socket.empty() && !ClearStaleSocket(request.socket, error)) {
    rmdir(folder.c_str());
    return false;
  }
  StopSignals signals;
  pid_t pid = -1;
  bool served = false;
  bool stopping = false;
  if (Spawn(NbdkitArguments(request, pidfile), &pid, error)) {
    for (;;) {
      if (Exited(pid, exit_status)) break;
      if (!served && FileHasContent(pidfile)) {
        served = true;
        ready();
      }
      if (signals.Wait(50)) {
        Stop(pid, exit_status);
        stopping = true;
        break;
      }
    }
    if (!served) {
      *error = stopping ? "stopped before nbdkit was ready"
                        : "nbdkit " + EndOf(*exit_status) +
                              " before it was ready (its messages are above)";
    } else if (!stopping || *exit_status != 0) {
      // Every connection was dropped with it, and writes not yet flushed
      // may be lost.
      *error = "nbdkit " + EndOf(*exit_status) + (stopping ? " while stopping" : " while serving") +
               ", dropping every connection (its messages are above)";
    }
  }
  unlink(pidfile.c_str());
  // nbdkit leaves its socket behind, and a later server could not bind it.
  struct stat st;
  if (served && !request.socket.empty() && lstat(request.socket.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    unlink(request.socket.c_str());
  }
  rmdir(folder.c_str());
  return served && error->empty();
}

}  // namespace ktvhd_tool
