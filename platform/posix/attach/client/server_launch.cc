#include "attach/server_launch.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/win32_error.h"
#include "win32/errors.h"

#ifndef KTVHD_ATTACH_INSTALL_DIR
#define KTVHD_ATTACH_INSTALL_DIR "/usr/local/libexec/ktvhd"
#endif
#ifndef KTVHD_ATTACH_SERVER_FROM_LIBRARY
#define KTVHD_ATTACH_SERVER_FROM_LIBRARY "../libexec/ktvhd"
#endif

namespace attach {

namespace {

constexpr char kServerName[] = "ktvhd-attachd";
// Generous: a loaded CI machine under sanitizers is slow to start a process.
constexpr auto kReportTimeout = std::chrono::seconds(60);

// Owned by root and changeable by nobody else.
bool RootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder others may write is still safe when it is root's and sticky
// (/tmp): nobody but root may then rename or remove the root-owned entries
// this check goes on to demand below it.
bool TrustedFolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return RootOnly(st) || (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0);
}

bool TrustedProgram(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && RootOnly(st) && (st.st_mode & S_IXUSR) != 0;
}

// "/a//b/./c" -> {"a", "b", "c"}; false for a relative path or one with "..".
bool SplitAbsolutePath(const std::string& path, std::vector<std::string>* names) {
  if (path.empty() || path[0] != '/') return false;
  size_t begin = 1;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    if (name == "..") return false;
    if (!name.empty() && name != ".") names->push_back(name);
    begin = end + 1;
  }
  return !names->empty();
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file this code was loaded from: libKTVHD.so, or the program when the
// client is linked into it.
std::string ThisModulePath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OpenInstalledServer), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real) != nullptr) return real;
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return std::string();
  exe[n] = '\0';
  return exe;
}

// A copy of fd at or above floor, so that placing the inherited descriptors
// at their small numbers never overwrites one not yet placed.
int HighCopy(int fd, int floor) { return fcntl(fd, F_DUPFD_CLOEXEC, floor); }

// Puts fd at number target for the program to inherit (without close-on-exec).
bool MoveTo(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// Everything from first on is closed by the exec.
void CloseOnExecFrom(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit limit;
  const int end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1u << 20
                      ? static_cast<int>(limit.rlim_cur)
                      : 1 << 20;
  for (int fd = first; fd < end; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// What the child needs, all prepared before the fork: after it only calls
// that are safe in the child of a multithreaded process are made.
struct ChildPlan {
  int program_fd;
  int status_fd;  // reports a failed exec's errno
  const char* log_path;
  const std::vector<std::pair<int, int>>* placements;  // (copy, number in the server)
  int first_unused;
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
  int error = 0;
  if (setsid() < 0) error = errno;
  const int null_fd = error == 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (error == 0 && (null_fd < 0 || !MoveTo(null_fd, 0))) error = errno;
  const int log_fd =
      error == 0 ? open(plan.log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)
                 : -1;
  if (error == 0 && (log_fd < 0 || !MoveTo(log_fd, 1) || !MoveTo(1, 2))) error = errno;
  for (const auto& placement : *plan.placements) {
    if (error == 0 && !MoveTo(placement.first, placement.second)) error = errno;
  }
  if (error == 0) {
    // Nothing of the host's beyond what the protocol lists reaches the
    // server, whatever the host forgot to mark close-on-exec.
    CloseOnExecFrom(plan.first_unused);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    fexecve(plan.program_fd, plan.argv, plan.envp);
    error = errno;
  }
  ssize_t ignored = write(plan.status_fd, &error, sizeof(error));
  (void)ignored;
  _exit(127);
}

// Forks and runs the plan's program; 0 once the exec has happened, else errno.
int Spawn(const ChildPlan& plan_without_status, int status_floor) {
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return errno;
  base::UniqueFd status_read(status_pipe[0]);
  base::UniqueFd status_low(status_pipe[1]);
  // High, so that no placement overwrites it.
  base::UniqueFd status_write(HighCopy(status_low.get(), status_floor));
  status_low.Reset();
  if (!status_write.valid()) return errno;
  ChildPlan plan = plan_without_status;
  plan.status_fd = status_write.get();

  // No handler of the host's may run in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  status_write.Reset();
  if (pid < 0) return fork_error;

  int child_error = 0;
  ssize_t got;
  do {
    got = read(status_read.get(), &child_error, sizeof(child_error));
  } while (got < 0 && errno == EINTR);
  // The program only forks the server proper and exits; a failed child
  // exits at once.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof(child_error)) ? child_error : 0;
}

// Reads the server's one line, or gives up at the deadline.
DWORD AwaitReport(int fd, std::string* device) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReportTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ERROR_TIMEOUT;
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ERROR_TIMEOUT : base::ErrorFromErrno(errno);
    char chunk[256];
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(chunk, static_cast<size_t>(got));
    if (line.find('\n') != std::string::npos || line.size() > 4096) break;
  }
  DWORD code = ERROR_GEN_FAILURE;
  std::string reported;
  if (!ParseReport(line.substr(0, line.find('\n')), &code, &reported)) return ERROR_GEN_FAILURE;
  if (code == ERROR_SUCCESS) *device = reported;
  return code;
}

}  // namespace

DWORD OpenServerProgram(const std::string& path, base::UniqueFd* program) {
  std::vector<std::string> names;
  if (!SplitAbsolutePath(path, &names)) return ERROR_NOT_SUPPORTED;
  // Each folder is opened relative to the one checked before it and never
  // through a symbolic link, so the folders checked are the ones walked.
  base::UniqueFd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || !TrustedFolder(folder.get())) return ERROR_NOT_SUPPORTED;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    base::UniqueFd next(
        openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || !TrustedFolder(next.get())) return ERROR_NOT_SUPPORTED;
    folder = std::move(next);
  }
  // O_PATH: a FIFO or device planted here is looked at, never opened.
  base::UniqueFd file(openat(folder.get(), names.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid() || !TrustedProgram(file.get())) return ERROR_NOT_SUPPORTED;
  *program = std::move(file);
  return ERROR_SUCCESS;
}

// folder + "/" + relative, with the relative path's ".." folded lexically.
std::string BesideFolder(std::string folder, const std::string& relative) {
  size_t begin = 0;
  while (begin <= relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(begin, end - begin);
    if (name == "..") {
      folder = FolderOf(folder);
    } else if (!name.empty() && name != ".") {
      folder += "/" + name;
    }
    begin = end + 1;
  }
  return folder;
}

DWORD OpenInstalledServer(base::UniqueFd* program) {
  const std::string module = ThisModulePath();
  // In the build tree the server sits beside the library; installed, in
  // libexec/ktvhd relative to it.
  if (!module.empty() &&
      (OpenServerProgram(FolderOf(module) + "/" + kServerName, program) == ERROR_SUCCESS ||
       OpenServerProgram(
           BesideFolder(FolderOf(module), KTVHD_ATTACH_SERVER_FROM_LIBRARY) + "/" + kServerName,
           program) == ERROR_SUCCESS)) {
    return ERROR_SUCCESS;
  }
  return OpenServerProgram(std::string(KTVHD_ATTACH_INSTALL_DIR) + "/" + kServerName, program);
}

DWORD LaunchServer(const Launch& launch, std::string* device) {
  if (launch.program_fd < 0) return ERROR_NOT_SUPPORTED;
  if (launch.level_fds.empty() || launch.level_fds.size() > kMaxLevels) {
    return ERROR_INVALID_PARAMETER;
  }
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return base::ErrorFromErrno(errno);
  base::UniqueFd report_read(report_pipe[0]);
  base::UniqueFd report_write(report_pipe[1]);

  const int floor = kFirstLevelFd + static_cast<int>(kMaxLevels);
  std::vector<base::UniqueFd> copies;
  std::vector<std::pair<int, int>> placements;  // (copy, number in the server)
  auto place = [&](int fd, int target) {
    base::UniqueFd copy(HighCopy(fd, floor));
    if (!copy.valid()) return false;
    placements.emplace_back(copy.get(), target);
    copies.push_back(std::move(copy));
    return true;
  };
  bool placed = place(report_write.get(), kReportFd) && place(launch.lock_fd, kLockFd);
  if (launch.lease_fd >= 0) placed = placed && place(launch.lease_fd, kLeaseFd);
  for (size_t i = 0; i < launch.level_fds.size(); ++i) {
    placed = placed && place(launch.level_fds[i], kFirstLevelFd + static_cast<int>(i));
  }
  base::UniqueFd program(HighCopy(launch.program_fd, floor));
  if (!placed || !program.valid()) return base::ErrorFromErrno(errno);

  std::vector<std::string> words = {kServerName};
  for (std::string& arg : FormatServerArguments(launch.options)) words.push_back(std::move(arg));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  static char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char kLocale[] = "LC_ALL=C";
  char* envp[] = {kPath, kLocale, nullptr};
  const std::string log = launch.options.state_dir + "/log";

  ChildPlan plan;
  plan.program_fd = program.get();
  plan.status_fd = -1;
  plan.log_path = log.c_str();
  plan.placements = &placements;
  plan.first_unused = kFirstLevelFd + static_cast<int>(launch.level_fds.size());
  plan.argv = argv.data();
  plan.envp = envp;
  const int err = Spawn(plan, floor);
  copies.clear();
  report_write.Reset();
  if (err != 0) return base::ErrorFromErrno(err);
  return AwaitReport(report_read.get(), device);
}

}  // namespace attach
