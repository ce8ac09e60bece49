#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace ktvhd_cli_test {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> Environment(const ToolOptions& options) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& name : options.unset) values.erase(name);
  for (const auto& [name, value] : options.environment) values[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : values) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Drains every readable descriptor until all of them reach end of file
// (a pseudo-terminal reports EIO once the child has gone).
void Drain(std::vector<std::pair<int, std::string*>> sources) {
  while (!sources.empty()) {
    std::vector<pollfd> polls;
    for (const auto& source : sources) polls.push_back(pollfd{source.first, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(polls[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sources[i].second->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        sources.erase(sources.begin() + static_cast<long>(i));
      }
    }
  }
}

}  // namespace

ToolRun RunKtvhd(const std::vector<std::string>& args, const ToolOptions& options) {
  ToolRun run;
  std::vector<std::string> argv_texts = options.launcher;
  argv_texts.push_back(KTVHD_TOOL_PATH);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = Environment(options);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Fd out_read, out_write, err_read, err_write, terminal_main, terminal_side;
  if (options.terminal) {
    int main_fd = -1;
    int side_fd = -1;
    if (openpty(&main_fd, &side_fd, nullptr, nullptr, nullptr) != 0) return run;
    terminal_main.Reset(main_fd);
    terminal_side.Reset(side_fd);
    posix_spawn_file_actions_adddup2(&actions, side_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, side_fd, STDERR_FILENO);
  } else {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    out_read.Reset(out_pipe[0]);
    out_write.Reset(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    err_read.Reset(err_pipe[0]);
    err_write.Reset(err_pipe[1]);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  out_write.Reset();
  err_write.Reset();
  terminal_side.Reset();
  if (options.terminal) {
    Drain({{terminal_main.get(), &run.out}});
  } else {
    Drain({{out_read.get(), &run.out}, {err_read.get(), &run.err}});
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.max_resident_kib = usage.ru_maxrss;
  return run;
}

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const size_t newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

}  // namespace ktvhd_cli_test
