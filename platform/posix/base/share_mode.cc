#include "base/share_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "base/lock_offsets.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace ktplat {
namespace {

constexpr AccessKinds kKinds[] = {kAccessRead, kAccessWrite, kAccessDelete};

int64_t KindIndex(AccessKinds kind) {
  return kind == kAccessRead ? 0 : kind == kAccessWrite ? 1 : 2;
}

int64_t HoldsOffset(AccessKinds kind) { return kShareHoldsOffset + KindIndex(kind); }
int64_t DeniesOffset(AccessKinds kind) { return kShareDeniesOffset + KindIndex(kind); }

bool SetLockByte(int fd, short type, int64_t offset, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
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

bool Conflicts(int fd, AccessKinds holds, AccessKinds denies) {
  for (AccessKinds kind : kKinds) {
    if ((holds & kind) && LockedByOthers(fd, DeniesOffset(kind))) return true;
    if ((denies & kind) && LockedByOthers(fd, HoldsOffset(kind))) return true;
  }
  return false;
}

// False when the file system keeps no byte-range locks for us; share modes
// then go unenforced on that file rather than making every open fail.
bool TakeLocks(int fd, AccessKinds holds, AccessKinds denies) {
  for (AccessKinds kind : kKinds) {
    if ((holds & kind) && !SetLockByte(fd, F_RDLCK, HoldsOffset(kind), false)) return false;
    if ((denies & kind) && !SetLockByte(fd, F_RDLCK, DeniesOffset(kind), false)) return false;
  }
  return true;
}

void DropLocks(int fd) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareHoldsOffset;
  fl.l_len = kShareLockEnd - kShareHoldsOffset;
  fcntl(fd, F_OFD_SETLK, &fl);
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

DWORD ClaimShareAccess(int lock_fd, bool lock_fd_writable, AccessKinds holds,
                       AccessKinds shares) {
  if (holds == 0 || lock_fd < 0) return ERROR_SUCCESS;
  const AccessKinds denies = kAllAccessKinds & ~shares;
  ShareGuard guard(lock_fd, lock_fd_writable);
  if (lock_fd_writable) {
    if (Conflicts(lock_fd, holds, denies)) return ERROR_SHARING_VIOLATION;
    if (!TakeLocks(lock_fd, holds, denies)) DropLocks(lock_fd);
    return ERROR_SUCCESS;
  }
  if (!TakeLocks(lock_fd, holds, denies)) {
    DropLocks(lock_fd);
    return ERROR_SUCCESS;
  }
  if (Conflicts(lock_fd, holds, denies)) {
    DropLocks(lock_fd);
    return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

UniqueFd OpenLockDescriptor(int fd, bool* writable) {
  // Reopening through /proc gives a new open file description of the very
  // same file (OFD locks belong to descriptions), whatever path led to it.
  char self[40];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  UniqueFd lock_fd(open(self, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  *writable = lock_fd.valid();
  if (!lock_fd.valid()) lock_fd.Reset(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return lock_fd;
}

bool AnyOpenDenies(int lock_fd, AccessKinds kinds) {
  if (lock_fd < 0) return false;
  for (AccessKinds kind : kKinds) {
    if ((kinds & kind) && LockedByOthers(lock_fd, DeniesOffset(kind))) return true;
  }
  return false;
}

}  // namespace ktplat
