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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host_system.h"

extern char** environ;

namespace ktvhd_tool {

namespace {

constexpr char kPluginFile[] = "nbdkit-ktvhd-plugin.so";
// The plugin's name once installed in nbdkit's plugin folder.
constexpr char kInstalledPlugin[] = "ktvhd";
constexpr int kStopSeconds = 30;

// In the server a --fork split off: the pipe's end that lets the caller go
// (-1 when serving in the foreground), and the tool's results stream.
int fork_caller = -1;
FILE* fork_results = nullptr;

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
  if (!request.export_name.empty()) argv.push_back("export=" + request.export_name);
  return argv;
}

// nbdkit's standard output goes to our standard error: ours carries
// results only. With output, both of nbdkit's streams go into a pipe whose
// reading end (non-blocking) is *output: a forked server hands them on to
// its standard error, which is the caller's only until it is ready.
bool Spawn(const std::vector<std::string>& argv, pid_t* pid, int* output, std::string* error) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      *error = std::string("cannot make a pipe for nbdkit's messages: ") + strerror(errno);
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // We ignore SIGPIPE (IgnoreClosedOutput); nbdkit starts as it would
  // without us.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(pid, "nbdkit", &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipe_fds[1]);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    *output = pipe_fds[0];
    if (rc != 0) {
      close(*output);
      *output = -1;
    }
  }
  if (rc != 0) {
    *error = rc == ENOENT ? "nbdkit is not installed" : "cannot start nbdkit";
    return false;
  }
  return true;
}

// Whoever reads our output may go away while we serve (serve | head -c 1,
// or a --fork caller's reader gone before the URI is printed). Dying of
// SIGPIPE then would leave nbdkit's folder, the pid file and the socket
// behind and drop every client, so a write to a closed pipe only fails
// with EPIPE, which the console's writes take as nothing more to say.
void IgnoreClosedOutput() { signal(SIGPIPE, SIG_IGN); }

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

// Hands on what nbdkit has written so far to our standard error.
void PassOn(int output) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(2, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      done += put;
    }
  }
}

// The pid file names this process. It is written beside its place and
// renamed there, so a reader never sees half a number and a symbolic link
// at the path is replaced, not followed.
bool WritePidFile(const std::string& path, std::string* error) {
  const std::string text = std::to_string(getpid()) + "\n";
  const std::string temporary = path + ".new-" + std::to_string(getpid());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_error = errno;
  if (fd >= 0 && close(fd) != 0) written = false;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int cause = written ? errno : write_error;
  if (fd >= 0) unlink(temporary.c_str());
  *error = "cannot write the pid file " + path + ": " + strerror(cause);
  return false;
}

// Removes the pid file when it still names this process (another server
// may have taken the path since).
void RemovePidFile(const std::string& path) {
  char buffer[32] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got > 0 && std::string(buffer, static_cast<size_t>(got)) == std::to_string(getpid()) + "\n")
    unlink(path.c_str());
}

// A forked server, once ready: the caller may go, and this process no
// longer holds its terminal or anything the caller reads.
void ReleaseCaller() {
  if (fork_caller < 0) return;
  const char ready = 1;
  while (write(fork_caller, &ready, 1) < 0 && errno == EINTR) {
  }
  close(fork_caller);
  fork_caller = -1;
  setsid();
  std::fflush(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd : {0, 1, 2}) dup2(null, fd);
    if (fork_results != nullptr && fileno(fork_results) > 2) dup2(null, fileno(fork_results));
    close(null);
  }
}

// An export name in a URI's path: every byte but the unreserved ones as
// %XX.
std::string UriPathText(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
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
  const std::string name = !request.children.empty() ? "NAME" : UriPathText(request.export_name);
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
  IgnoreClosedOutput();
  ServeRequest& request = *request_in;
  std::string folder;
  // Not "ktvhd-serve-": that names a user's fallback serving folder in /tmp,
  // which root's list looks through for candidates.
  if (!MakeTemporaryFolder("ktvhd-nbd-", &folder, error)) return false;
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
  int output = -1;
  bool served = false;
  bool stopping = false;
  bool own_pid_file = false;
  if (Spawn(NbdkitArguments(request, pidfile), &pid, fork_caller >= 0 ? &output : nullptr, error)) {
    for (;;) {
      if (output >= 0) PassOn(output);
      if (Exited(pid, exit_status)) break;
      if (!served && FileHasContent(pidfile)) {
        if (!request.pid_file.empty() && !WritePidFile(request.pid_file, error)) {
          Stop(pid, exit_status);
          break;
        }
        own_pid_file = !request.pid_file.empty();
        served = true;
        ready();
        ReleaseCaller();
      }
      if (signals.Wait(50)) {
        Stop(pid, exit_status);
        stopping = true;
        break;
      }
    }
    if (output >= 0) {
      PassOn(output);
      close(output);
    }
    // An error already said (the pid file could not be written) stands.
    if (!served && error->empty()) {
      *error = stopping ? "stopped before nbdkit was ready"
                        : "nbdkit " + EndOf(*exit_status) +
                              " before it was ready (its messages are above)";
    } else if (served && (!stopping || *exit_status != 0)) {
      // Every connection was dropped with it, and writes not yet flushed
      // may be lost.
      *error = "nbdkit " + EndOf(*exit_status) + (stopping ? " while stopping" : " while serving") +
               ", dropping every connection (its messages are above)";
    }
  }
  unlink(pidfile.c_str());
  if (own_pid_file) RemovePidFile(request.pid_file);
  // nbdkit leaves its socket behind, and a later server could not bind it.
  struct stat st;
  if (served && !request.socket.empty() && lstat(request.socket.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    unlink(request.socket.c_str());
  }
  rmdir(folder.c_str());
  return served && error->empty();
}

ForkOutcome ForkServer(FILE* results, int* exit_status, std::string* error) {
  *exit_status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot fork the server: ") + strerror(errno);
    return ForkOutcome::kFailed;
  }
  // Whatever is buffered would otherwise be written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot fork the server: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return ForkOutcome::kFailed;
  }
  if (child == 0) {
    close(fds[0]);
    fork_caller = fds[1];
    fork_results = results;
    return ForkOutcome::kServer;
  }
  close(fds[1]);
  char ready = 0;
  ssize_t got;
  while ((got = read(fds[0], &ready, 1)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (got == 1) return ForkOutcome::kServerReady;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ForkOutcome::kServerEnded;
}

}  // namespace ktvhd_tool
