/*
 * Finds the server program and starts it with a fixed set of descriptors, a clean signal state and
 * a two-variable environment, then waits for one line of report on a pipe. LaunchServer first
 * copies the descriptors to high numbers, has the child move them to their agreed places, and
 * closes its own write ends before reading. That order lets the end of the pipe stand for a server
 * that died silently. The timeout covers only the reading, which begins once the spawned process
 * has been reaped.
 */
#include "attach/server_launch.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "base/unique_fd.h"
#include "base/win32_error.h"
#include "win32/errors.h"

#ifndef KTATTACH_INSTALL_DIR
#define KTATTACH_INSTALL_DIR "/usr/local/libexec/ktvhd"
#endif

namespace ktattach {

using ktplat::UniqueFd;

namespace {

constexpr char kServerName[] = "ktvhd-attachd";
// Generous: a loaded CI machine under sanitizers is slow to start a process.
constexpr auto kReportTimeout = std::chrono::seconds(60);

// Accepts a regular file owned by root or the effective user that neither group nor others may
// write: 0755 passes, 0775 does not. stat follows symbolic links, so the target is what gets
// judged.
bool TrustedExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file this code was loaded from: libktvirtdisk.so, or the program when
// the client is linked into it statically.
std::string ThisModulePath() {
  Dl_info info;
  // For the main program dladdr may give the name it was started by, which can be relative to some
  // earlier working directory. Such a name is passed over in favour of /proc/self/exe.
  if (dladdr(reinterpret_cast<void*>(&InstalledServerPath), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real) != nullptr) return real;
  }
  char exe[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept back for the terminator.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return std::string();
  exe[n] = '\0';
  return exe;
}

// A copy of fd at or above floor, so that placing the inherited descriptors
// at their small numbers never overwrites one not yet placed.
int HighCopy(int fd, int floor) { return fcntl(fd, F_DUPFD_CLOEXEC, floor); }

// Ties the destroy call to scope, so that each return after construction releases the action list.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Reads the server's one line, or gives up at the deadline.
DWORD AwaitReport(int fd, std::string* device) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReportTimeout;
  for (;;) {
    // Recomputed on every pass, so interruptions and partial lines use up the one deadline instead
    // of restarting it. Less than a millisecond left rounds down to 0 and counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ERROR_TIMEOUT;
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ERROR_TIMEOUT : ktplat::ErrorFromErrno(errno);
    char chunk[256];
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the wait; whatever arrived so far still goes to
    // ParseReport.
    if (got <= 0) break;
    line.append(chunk, static_cast<size_t>(got));
    // The size limit stops a writer that never sends a newline; with 256-byte reads, line holds at
    // most 4352 bytes.
    if (line.find('\n') != std::string::npos || line.size() > 4096) break;
  }
  DWORD code = ERROR_GEN_FAILURE;
  std::string reported;
  if (!ParseReport(line.substr(0, line.find('\n')), &code, &reported)) return ERROR_GEN_FAILURE;
  if (code == ERROR_SUCCESS) *device = reported;
  return code;
}

}  // namespace

std::string InstalledServerPath() {
  const std::string module = ThisModulePath();
  if (!module.empty()) {
    std::string beside = FolderOf(module) + "/" + kServerName;
    if (TrustedExecutable(beside)) return beside;
  }
  std::string installed = std::string(KTATTACH_INSTALL_DIR) + "/" + kServerName;
  if (TrustedExecutable(installed)) return installed;
  return std::string();
}

DWORD LaunchServer(const Launch& launch, std::string* device) {
  if (launch.server_path.empty() || !TrustedExecutable(launch.server_path)) {
    return ERROR_NOT_SUPPORTED;
  }
  if (launch.level_fds.empty() || launch.level_fds.size() > kMaxLevels) {
    return ERROR_INVALID_PARAMETER;
  }
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return ktplat::ErrorFromErrno(errno);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  // One past the highest number a level can be given, so no level's copy can already sit on a
  // level's target.
  const int floor = kFirstLevelFd + static_cast<int>(kMaxLevels);
  std::vector<UniqueFd> copies;
  // Plain numbers only: copies owns the descriptors and must stay alive until posix_spawn has run.
  std::vector<std::pair<int, int>> placements;  // (copy, number in the server)
  auto place = [&](int fd, int target) {
    UniqueFd copy(HighCopy(fd, floor));
    if (!copy.valid()) return false;
    placements.emplace_back(copy.get(), target);
    copies.push_back(std::move(copy));
    return true;
  };
  bool placed = place(report_write.get(), kReportFd) && place(launch.lock_fd, kLockFd);
  if (launch.lease_fd >= 0) placed = placed && place(launch.lease_fd, kLeaseFd);
  for (size_t i = 0; i < launch.level_fds.size(); ++i) {
    // Once one copy fails, the short circuit skips the rest, leaving errno from that failure for
    // the return below.
    placed = placed && place(launch.level_fds[i], kFirstLevelFd + static_cast<int>(i));
  }
  if (!placed) return ktplat::ErrorFromErrno(errno);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  const std::string log = launch.options.state_dir + "/log";
  posix_spawn_file_actions_addopen(actions.get(), 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  // dup2 leaves close-on-exec off at the target number, so the placed descriptors survive exec
  // while the high copies do not.
  for (const auto& placement : placements) {
    posix_spawn_file_actions_adddup2(actions.get(), placement.first, placement.second);
  }
  // Nothing of the host's beyond what is listed above reaches the server,
  // whatever the host forgot to mark close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(actions.get(),
                                           kFirstLevelFd + static_cast<int>(launch.level_fds.size()));

  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  // Signals the host ignores would stay ignored across exec, so they are put back to their
  // defaults.
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  // The mask and default set above take effect only through these flags.
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = {launch.server_path};
  for (std::string& arg : FormatServerArguments(launch.options)) words.push_back(std::move(arg));
  std::vector<char*> argv;
  // These pointers lead into words, which must not grow or change until posix_spawn returns.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  static char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char kLocale[] = "LC_ALL=C";
  char* envp[] = {kPath, kLocale, nullptr};

  pid_t pid = 0;
  int err = posix_spawn(&pid, launch.server_path.c_str(), actions.get(), attributes.get(),
                        argv.data(), envp);
  // Both the copy and the original of the pipe's write end must go. With either still open here, a
  // server that ended without reporting would look like a slow one until the 60 seconds ran out.
  copies.clear();
  report_write.Reset();
  // posix_spawn returns its error number, so err is used here rather than errno.
  if (err != 0) return ktplat::ErrorFromErrno(err);
  // The spawned process only forks the server proper and exits.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return AwaitReport(report_read.get(), device);
}

}  // namespace ktattach
