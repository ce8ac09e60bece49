#include "attach/teardown.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "attach/loop_device.h"
#include "base/win32_error.h"
#include "win32/errors.h"

namespace attach {

namespace {

constexpr auto kUnbindTimeout = std::chrono::seconds(10);
constexpr auto kUnmountTimeout = std::chrono::seconds(2);

std::vector<int> LoopDevicesBackedBy(const std::string& path) {
  std::vector<int> found;
  DIR* dir = opendir("/sys/block");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    int index = 0;
    std::string backing;
    if (ParseLoopDevicePath(std::string("/dev/") + entry->d_name, &index) &&
        LoopBackingFile(index, &backing) && backing == path) {
      found.push_back(index);
    }
  }
  closedir(dir);
  return found;
}

// True while something is mounted on the file, a dead FUSE mount included.
// The plain file answers stat; a dead server's mount answers with an error,
// and which one depends on how far the kernel got in ending the connection
// (ECANCELED while a killed server's FUSE rings are still being torn down,
// ENOTCONN or ECONNABORTED after). So every error but the file's absence
// counts: unmounting what is no mount only fails with EINVAL.
bool IsMounted(const StateDir& dir) {
  struct stat folder, disk;
  if (stat(dir.path().c_str(), &folder) != 0) return false;
  if (stat(dir.disk_path().c_str(), &disk) != 0) return errno != ENOENT;
  return disk.st_dev != folder.st_dev;
}

DWORD Unmount(const StateDir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + kUnmountTimeout;
  while (IsMounted(dir)) {
    if (umount2(dir.disk_path().c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) return ERROR_SUCCESS;
    if (errno != EBUSY) return base::ErrorFromErrno(errno);
    // The kernel may still be letting go of a cleared loop device's file.
    if (std::chrono::steady_clock::now() >= deadline) {
      return umount2(dir.disk_path().c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0
                 ? ERROR_SUCCESS
                 : base::ErrorFromErrno(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReleaseDevice(const StateDir& dir, bool refuse_if_in_use, bool* had_device) {
  *had_device = false;
  for (int index : LoopDevicesBackedBy(dir.disk_path())) {
    DWORD code = UnbindLoopDevice(index, refuse_if_in_use, kUnbindTimeout);
    if (code == ERROR_NOT_READY) continue;  // gone meanwhile
    if (code != ERROR_SUCCESS) return code;
    *had_device = true;
  }
  return Unmount(dir);
}

DWORD AwaitOwnership(const StateDir& dir, std::chrono::milliseconds timeout,
                     base::UniqueFd* lock_fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    switch (ClaimStateDir(dir, false, lock_fd, &error)) {
      case ClaimResult::kOwned:
        return ERROR_SUCCESS;
      case ClaimResult::kMissing:
        return ERROR_NOT_READY;
      case ClaimResult::kFailed:
        return error;
      case ClaimResult::kLive:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
  }
}

void SweepStaleStateDirs(Environment& env) {
  std::vector<StateDir> dirs;
  if (ListStateDirs(env.state_root(), &dirs) != ERROR_SUCCESS) return;
  for (const StateDir& dir : dirs) {
    if (StateDirIsLive(dir)) continue;
    base::UniqueFd lock;
    DWORD error = ERROR_SUCCESS;
    if (ClaimStateDir(dir, false, &lock, &error) != ClaimResult::kOwned) continue;
    bool had_device = false;
    if (env.ReleaseDevice(dir, true, &had_device) == ERROR_SUCCESS) RemoveStateDir(dir);
  }
}

}  // namespace attach
