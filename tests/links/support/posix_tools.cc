#include "links_test/posix_tools.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace links_test {

std::string Narrow(const WString& path) { return std::string(path.begin(), path.end()); }

bool LnSymbolic(const std::string& target, const std::string& link, std::string* why) {
  const char* argv[] = {"ln", "-s", target.c_str(), link.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ln", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    *why = std::string("cannot run ln: ") + strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "ln -s failed";
    return false;
  }
  return true;
}

RamfsMount::RamfsMount(const WString& folder) : folder_(Narrow(folder)) {
  if (mkdir(folder_.c_str(), 0755) != 0) {
    why_not_ = std::string("mkdir: ") + strerror(errno);
    return;
  }
  if (mount("ktvhd-test", folder_.c_str(), "ramfs", 0, nullptr) != 0) {
    why_not_ = std::string("cannot mount a ramfs (needs root): ") + strerror(errno);
    rmdir(folder_.c_str());
    return;
  }
  mounted_ = true;
}

RamfsMount::~RamfsMount() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  rmdir(folder_.c_str());
}

}  // namespace links_test
