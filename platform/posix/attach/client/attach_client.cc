#include "attach/attach_client.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "attach/loop_device.h"
#include "attach/state_dir.h"
#include "attach/teardown.h"
#include "base/win32_error.h"
#include "win32/errors.h"

namespace attach {

namespace {

// Unmounting ends the server at once; this only covers a loaded machine.
constexpr auto kServerExitTimeout = std::chrono::seconds(10);

// The file the server holds as its descriptor number fd, if that server is
// still the process numbered pid: its identity, and a path that names it now
// (empty when none does, e.g. it was deleted).
bool HeldFile(pid_t pid, int fd, struct stat* held, std::string* path) {
  if (pid <= 0) return false;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (stat(link.c_str(), held) != 0) return false;
  path->clear();
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return true;
  target[n] = '\0';
  // " (deleted)" and other such decorations name no file; a path that is
  // really the file is checked by its identity.
  struct stat named;
  if (target[0] == '/' && stat(target, &named) == 0 && named.st_dev == held->st_dev &&
      named.st_ino == held->st_ino) {
    *path = target;
  }
  return true;
}

// Points the record's paths at the names the files have now: an image may
// have been renamed since it was attached. The server keeps each level's
// descriptor open at its protocol number for as long as it lives; the
// disk's own one must still be the attached image (the pid may be another
// process's by now), or the record stays as it was written.
void FollowRenames(dev_t dev, ino_t ino, AttachmentRecord* record) {
  struct stat held;
  std::string path;
  if (!HeldFile(record->server_pid, kFirstLevelFd, &held, &path) || held.st_dev != dev ||
      held.st_ino != ino) {
    return;
  }
  if (!path.empty()) record->image = path;
  for (size_t i = 0; i < record->ancestors.size(); ++i) {
    if (HeldFile(record->server_pid, kFirstLevelFd + 1 + static_cast<int>(i), &held, &path) &&
        !path.empty()) {
      record->ancestors[i] = path;
    }
  }
}

// The record of the live attachment of the image (dev, ino). While the
// server lives it holds the image open, so the inode cannot be reused: the
// state directory named by the identity is this file's, whatever path names
// the file now.
DWORD ReadLiveRecord(const StateDir& dir, dev_t dev, ino_t ino, AttachmentRecord* record) {
  if (!StateDirIsLive(dir) || !ReadAttachmentRecord(dir.record_path(), record)) {
    return ERROR_DEV_NOT_EXIST;
  }
  FollowRenames(dev, ino, record);
  return ERROR_SUCCESS;
}

// Detach of a live attachment: device, mount, then the server's exit.
DWORD DetachLive(Environment& env, const StateDir& dir) {
  bool had_device = false;
  DWORD code = env.ReleaseDevice(dir, true, &had_device);
  if (code != ERROR_SUCCESS) return code;
  base::UniqueFd lock;
  code = AwaitOwnership(dir, kServerExitTimeout, &lock);
  if (code == ERROR_NOT_READY) return ERROR_SUCCESS;  // the server cleared it itself
  if (code != ERROR_SUCCESS) return code;
  RemoveStateDir(dir);
  return ERROR_SUCCESS;
}

}  // namespace

AttachmentLease::AttachmentLease(Environment& env, dev_t dev, ino_t ino, base::UniqueFd lease_write)
    : env_(env), dev_(dev), ino_(ino), lease_write_(std::move(lease_write)) {}

AttachmentLease::~AttachmentLease() {
  if (released_) return;
  // A mounted volume keeps the device; closing the lease then leaves the
  // rest to the server, which finishes once the volume is unmounted.
  Detach(env_, dev_, ino_);
}

bool ImageIdentity(const std::string& path, dev_t* dev, ino_t* ino) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

DWORD Attach(Environment& env, const AttachRequest& request, std::string* device,
             std::unique_ptr<AttachmentLease>* lease) {
  if (!env.Privileged()) return ERROR_PRIVILEGE_NOT_HELD;
  if (request.level_paths.empty() || request.level_paths.size() != request.level_fds.size()) {
    return ERROR_INVALID_PARAMETER;
  }
  struct stat image;
  if (fstat(request.level_fds[0], &image) != 0) return base::ErrorFromErrno(errno);
  DWORD code = EnsureStateRoot(env.state_root());
  if (code != ERROR_SUCCESS) return code;
  SweepStaleStateDirs(env);

  const StateDir dir = StateDir::ForImage(env.state_root(), image.st_dev, image.st_ino);
  base::UniqueFd lock;
  switch (ClaimStateDir(dir, true, &lock, &code)) {
    case ClaimResult::kOwned:
      break;
    case ClaimResult::kLive:
      return ERROR_SHARING_VIOLATION;
    case ClaimResult::kMissing:
    case ClaimResult::kFailed:
      return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
  }
  // Whatever a dead server left here (the sweep leaves devices that are
  // still in use) must go before the directory is reused.
  bool had_device = false;
  code = env.ReleaseDevice(dir, true, &had_device);
  if (code != ERROR_SUCCESS) return code == ERROR_DEVICE_IN_USE ? ERROR_SHARING_VIOLATION : code;
  unlink(dir.record_path().c_str());
  unlink(dir.log_path().c_str());

  Launch launch;
  launch.options.state_dir = dir.path();
  launch.options.backend = request.backend;
  launch.options.read_only = request.read_only;
  launch.options.permanent = request.permanent;
  launch.options.no_drive_letter = request.no_drive_letter;
  launch.options.level_paths = request.level_paths;
  launch.options.max_request_kib = request.max_request_kib;
  launch.options.threads = request.threads;
  launch.options.fuse_ring = request.fuse_ring;
  launch.lock_fd = lock.get();
  launch.level_fds = request.level_fds;
  base::UniqueFd lease_read, lease_write;
  if (!request.permanent) {
    int lease_pipe[2];
    if (pipe2(lease_pipe, O_CLOEXEC) != 0) {
      RemoveStateDir(dir);
      return base::ErrorFromErrno(errno);
    }
    lease_read.Reset(lease_pipe[0]);
    lease_write.Reset(lease_pipe[1]);
    launch.lease_fd = lease_read.get();
  }

  code = env.StartServer(request.server_path, launch, device);
  lease_read.Reset();
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_GEN_FAILURE) {
    // No server that may run, or one that died before it could clean up:
    // the directory is still ours (the lock is shared with the server's copy).
    bool ignored = false;
    env.ReleaseDevice(dir, false, &ignored);
    RemoveStateDir(dir);
    return code;
  }
  if (code != ERROR_SUCCESS) return code;
  if (!request.permanent) {
    *lease =
        std::make_unique<AttachmentLease>(env, image.st_dev, image.st_ino, std::move(lease_write));
  }
  return ERROR_SUCCESS;
}

DWORD FindAttachment(Environment& env, dev_t dev, ino_t ino, AttachmentRecord* record) {
  return ReadLiveRecord(StateDir::ForImage(env.state_root(), dev, ino), dev, ino, record);
}

DWORD ListAttachments(Environment& env, std::vector<Attachment>* attachments) {
  attachments->clear();
  std::vector<StateDir> dirs;
  DWORD code = ListStateDirs(env.state_root(), &dirs);
  if (code != ERROR_SUCCESS) return code;
  for (const StateDir& dir : dirs) {
    Attachment attachment;
    if (dir.Identity(&attachment.dev, &attachment.ino) &&
        ReadLiveRecord(dir, attachment.dev, attachment.ino, &attachment.record) == ERROR_SUCCESS) {
      attachments->push_back(std::move(attachment));
    }
  }
  std::sort(attachments->begin(), attachments->end(), [](const Attachment& a, const Attachment& b) {
    int a_index = 0, b_index = 0;
    ParseLoopDevicePath(a.record.device, &a_index);
    ParseLoopDevicePath(b.record.device, &b_index);
    return a_index < b_index;
  });
  return ERROR_SUCCESS;
}

DWORD DetachDevice(Environment& env, const std::string& device) {
  if (!env.Privileged()) return ERROR_PRIVILEGE_NOT_HELD;
  StateDir dir("");
  dev_t dev;
  ino_t ino;
  if (!env.DeviceStateDir(device, &dir) || !dir.Identity(&dev, &ino)) {
    return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  }
  return Detach(env, dev, ino);
}

DWORD Detach(Environment& env, dev_t dev, ino_t ino) {
  if (!env.Privileged()) return ERROR_PRIVILEGE_NOT_HELD;
  const StateDir dir = StateDir::ForImage(env.state_root(), dev, ino);
  AttachmentRecord record;
  if (ReadLiveRecord(dir, dev, ino, &record) == ERROR_SUCCESS) return DetachLive(env, dir);

  // Not live: a dead server's leftovers, a setup or teardown under way, or
  // nothing at all.
  base::UniqueFd lock;
  DWORD code = ERROR_SUCCESS;
  switch (ClaimStateDir(dir, false, &lock, &code)) {
    case ClaimResult::kOwned:
      break;
    case ClaimResult::kMissing:
    case ClaimResult::kLive:
      return ERROR_NOT_READY;
    case ClaimResult::kFailed:
      return code;
  }
  bool had_device = false;
  code = env.ReleaseDevice(dir, true, &had_device);
  if (code != ERROR_SUCCESS) return code;
  RemoveStateDir(dir);
  return had_device ? ERROR_SUCCESS : ERROR_NOT_READY;
}

DWORD Attach(const AttachRequest& request, std::string* device,
             std::unique_ptr<AttachmentLease>* lease) {
  return Attach(SystemEnvironment(), request, device, lease);
}

DWORD FindAttachment(dev_t dev, ino_t ino, AttachmentRecord* record) {
  return FindAttachment(SystemEnvironment(), dev, ino, record);
}

DWORD ListAttachments(std::vector<Attachment>* attachments) {
  return ListAttachments(SystemEnvironment(), attachments);
}

DWORD Detach(dev_t dev, ino_t ino) { return Detach(SystemEnvironment(), dev, ino); }

DWORD DetachDevice(const std::string& device) { return DetachDevice(SystemEnvironment(), device); }

}  // namespace attach
