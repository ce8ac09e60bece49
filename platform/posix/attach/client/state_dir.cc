#include "attach/state_dir.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/win32_error.h"
#include "win32/errors.h"

namespace attach {

std::string StateKey(dev_t dev, ino_t ino) {
  return std::to_string(static_cast<unsigned long long>(dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(ino));
}

namespace {

bool ParseDecimal(const std::string& text, unsigned long long* value) {
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  *value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ParseStateKey(const std::string& key, dev_t* dev, ino_t* ino) {
  const size_t dash = key.find('-');
  unsigned long long dev_value = 0, ino_value = 0;
  if (dash == std::string::npos || !ParseDecimal(key.substr(0, dash), &dev_value) ||
      !ParseDecimal(key.substr(dash + 1), &ino_value)) {
    return false;
  }
  *dev = static_cast<dev_t>(dev_value);
  *ino = static_cast<ino_t>(ino_value);
  // Only the name StateKey gives that identity counts ("01-2" does not).
  return StateKey(*dev, *ino) == key;
}

StateDir StateDir::ForImage(const std::string& root, dev_t dev, ino_t ino) {
  return StateDir(root + "/" + StateKey(dev, ino));
}

bool StateDir::ForDiskFile(const std::string& root, const std::string& disk_path, StateDir* dir) {
  const std::string prefix = root + "/";
  static const std::string kSuffix = "/disk";
  if (disk_path.size() <= prefix.size() + kSuffix.size() ||
      disk_path.compare(0, prefix.size(), prefix) != 0 ||
      disk_path.compare(disk_path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  const std::string key =
      disk_path.substr(prefix.size(), disk_path.size() - prefix.size() - kSuffix.size());
  dev_t dev;
  ino_t ino;
  if (!ParseStateKey(key, &dev, &ino)) return false;
  *dir = StateDir(prefix + key);
  return true;
}

bool StateDir::Identity(dev_t* dev, ino_t* ino) const {
  return ParseStateKey(BaseName(path_), dev, ino);
}

namespace {

// A directory only its owner can enter: anything else could let another user
// plant a mount point or a lock file of their choosing.
DWORD CheckPrivateDirectory(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return base::ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 077) != 0 && chmod(path, 0700) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD MakePrivateDirectory(const char* path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return base::ErrorFromErrno(errno);
  return CheckPrivateDirectory(path);
}

bool SameFile(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  return fstat(fd, &by_fd) == 0 && lstat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

DWORD ListStateDirs(const std::string& root, std::vector<StateDir>* dirs) {
  dirs->clear();
  DIR* folder = opendir(root.c_str());
  if (folder == nullptr) return errno == ENOENT ? ERROR_SUCCESS : base::ErrorFromErrno(errno);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') dirs->emplace_back(root + "/" + entry->d_name);
  }
  closedir(folder);
  return ERROR_SUCCESS;
}

DWORD EnsureStateRoot(const std::string& root) { return MakePrivateDirectory(root.c_str()); }

ClaimResult ClaimStateDir(const StateDir& dir, bool create, base::UniqueFd* lock_fd, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (create) {
    *error = MakePrivateDirectory(dir.path().c_str());
    if (*error != ERROR_SUCCESS) return ClaimResult::kFailed;
  }
  // A prober's shared hold lasts microseconds; a server's lasts its lifetime.
  // Waiting a little tells the two apart.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    base::UniqueFd fd(open(dir.lock_path().c_str(), flags, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT && !create) return ClaimResult::kMissing;
      *error = base::ErrorFromErrno(errno);
      return ClaimResult::kFailed;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (SameFile(fd.get(), dir.lock_path())) {
        *lock_fd = std::move(fd);
        return ClaimResult::kOwned;
      }
      // The previous owner removed the directory after we opened its lock.
      if (!create) return ClaimResult::kMissing;
      *error = MakePrivateDirectory(dir.path().c_str());
      if (*error != ERROR_SUCCESS) return ClaimResult::kFailed;
      continue;
    }
    if (errno != EWOULDBLOCK) {
      *error = base::ErrorFromErrno(errno);
      return ClaimResult::kFailed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ClaimResult::kLive;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool StateDirIsLive(const StateDir& dir) {
  base::UniqueFd fd(open(dir.lock_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // released on close
  return errno == EWOULDBLOCK;
}

void RemoveStateDir(const StateDir& dir) {
  unlink(dir.record_path().c_str());
  unlink((dir.record_path() + ".new").c_str());
  unlink(dir.disk_path().c_str());
  unlink(dir.log_path().c_str());
  unlink(dir.layout_path().c_str());
  unlink(dir.control_path().c_str());
  unlink(dir.lock_path().c_str());
  rmdir(dir.path().c_str());
}

}  // namespace attach
