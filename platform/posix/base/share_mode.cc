#include "base/share_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "base/lock_offsets.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace base {
namespace {

constexpr AccessKinds kKinds[] = {kAccessRead, kAccessWrite, kAccessDelete};

// The bytes whose locks say an open holds a kind, or refuses to share it
// (lock_offsets.h); unused places are -1.
struct KindBytes {
  int64_t holds[2];
  int64_t refuses[2];
};

KindBytes BytesOf(AccessKinds kind) {
  switch (kind) {
    case kAccessRead:
      return {{kQemuHeldBase + kQemuConsistentRead, -1},
              {kQemuUnsharedBase + kQemuConsistentRead, -1}};
    case kAccessWrite:
      return {{kQemuHeldBase + kQemuWrite, kQemuHeldBase + kQemuResize},
              {kQemuUnsharedBase + kQemuWrite, kQemuUnsharedBase + kQemuResize}};
    default:
      return {{kDeleteHeldOffset, -1}, {kDeleteUnsharedOffset, -1}};
  }
}

bool SetLockRange(int fd, short type, int64_t offset, int64_t length, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool SetLockByte(int fd, short type, int64_t offset, bool wait) {
  return SetLockRange(fd, type, offset, 1, wait);
}

// True when an open file description other than fd's holds a lock on the
// byte at offset.
bool LockedByOthers(int fd, int64_t offset) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;  // conflicts with every lock, so any holder shows
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool AnyLockedByOthers(int fd, const int64_t (&offsets)[2]) {
  for (int64_t offset : offsets) {
    if (offset >= 0 && LockedByOthers(fd, offset)) return true;
  }
  return false;
}

bool Conflicts(int fd, AccessKinds holds, AccessKinds denies) {
  for (AccessKinds kind : kKinds) {
    const KindBytes bytes = BytesOf(kind);
    if ((holds & kind) && AnyLockedByOthers(fd, bytes.refuses)) return true;
    if ((denies & kind) && AnyLockedByOthers(fd, bytes.holds)) return true;
  }
  return false;
}

bool LockAll(int fd, const int64_t (&offsets)[2]) {
  for (int64_t offset : offsets) {
    if (offset >= 0 && !SetLockByte(fd, F_RDLCK, offset, false)) return false;
  }
  return true;
}

// False when the file system keeps no byte-range locks for us; share modes
// then go unenforced on that file rather than making every open fail.
bool TakeLocks(int fd, AccessKinds holds, AccessKinds denies) {
  for (AccessKinds kind : kKinds) {
    const KindBytes bytes = BytesOf(kind);
    if ((holds & kind) && !LockAll(fd, bytes.holds)) return false;
    if ((denies & kind) && !LockAll(fd, bytes.refuses)) return false;
  }
  return true;
}

// Every share-mode lock of fd's description but the guard.
void DropLocks(int fd) {
  SetLockRange(fd, F_UNLCK, kQemuLockFirst, kQemuLockEnd - kQemuLockFirst, false);
  SetLockRange(fd, F_UNLCK, kShareGuardOffset + 1, kShareLockEnd - kShareGuardOffset - 1, false);
}

}  // namespace

AccessKinds AccessKindsOf(DWORD desired_access) {
  AccessKinds kinds = 0;
  if (desired_access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA)) {
    kinds |= kAccessRead;
  }
  if (desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
    kinds |= kAccessWrite;
  }
  if (desired_access & (DELETE | GENERIC_ALL)) kinds |= kAccessDelete;
  return kinds;
}

ShareGuard::ShareGuard(int lock_fd, bool lock_fd_writable)
    : fd_(lock_fd),
      held_(lock_fd >= 0 && lock_fd_writable &&
            SetLockByte(lock_fd, F_WRLCK, kShareGuardOffset, true)) {}

ShareGuard::~ShareGuard() {
  if (held_) SetLockByte(fd_, F_UNLCK, kShareGuardOffset, false);
}

namespace {

// locks_required: whether a file system that keeps no byte-range locks
// fails the claim (with its error) or leaves it unenforced.
DWORD Claim(int lock_fd, bool lock_fd_writable, AccessKinds holds, AccessKinds shares,
            bool locks_required) {
  if (holds == 0 || lock_fd < 0) return ERROR_SUCCESS;
  const AccessKinds denies = kAllAccessKinds & ~shares;
  // Taken first and checked afterwards, always: qemu's tools do the same
  // without any guard, so of two racing opens one of theirs and one of
  // ours either one fails or both do, never neither. The guard keeps two of
  // ours from refusing each other both.
  ShareGuard guard(lock_fd, lock_fd_writable);
  if (!TakeLocks(lock_fd, holds, denies)) {
    const int err = errno;
    DropLocks(lock_fd);
    if (!locks_required) return ERROR_SUCCESS;
    return err == EAGAIN || err == EACCES ? ERROR_SHARING_VIOLATION : ErrorFromErrno(err);
  }
  if (Conflicts(lock_fd, holds, denies)) {
    DropLocks(lock_fd);
    return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ClaimShareAccess(int lock_fd, bool lock_fd_writable, AccessKinds holds, AccessKinds shares) {
  return Claim(lock_fd, lock_fd_writable, holds, shares, false);
}

DWORD ClaimShareAccessOnDescription(int fd, AccessKinds holds, AccessKinds shares) {
  const int status_flags = fcntl(fd, F_GETFL);
  if (status_flags < 0) return ErrorFromErrno(errno);
  ReleaseShareAccess(fd);
  return Claim(fd, (status_flags & O_ACCMODE) != O_RDONLY, holds, shares, true);
}

void ReleaseShareAccess(int fd) { DropLocks(fd); }

base::UniqueFd OpenLockDescriptor(int fd, bool* writable) {
  // Reopening through /proc gives a new open file description of the very
  // same file (OFD locks belong to descriptions), whatever path led to it.
  char self[40];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  base::UniqueFd lock_fd(open(self, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  *writable = lock_fd.valid();
  if (!lock_fd.valid()) lock_fd.Reset(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return lock_fd;
}

bool AnyOpenDenies(int lock_fd, AccessKinds kinds) {
  if (lock_fd < 0) return false;
  for (AccessKinds kind : kKinds) {
    if ((kinds & kind) && AnyLockedByOthers(lock_fd, BytesOf(kind).refuses)) return true;
  }
  return false;
}

}  // namespace base
