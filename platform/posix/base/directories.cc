// CreateDirectoryW, RemoveDirectoryW and DeleteFileW.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/share_mode.h"
#include "base/unique_fd.h"
#include "base/utf.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/system.h"

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool PathOf(LPCWSTR wide, std::string* path) {
  try {
    if (!base::PathToUtf8(wide, path)) return false;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (path->empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

// Removes path (which names no symbolic link) with remove_call, refusing as
// the platform does while another open of it does not share delete access.
// The exclusive guard keeps a new open from slipping in between the check
// and the removal.
BOOL RemoveUnlessDenied(const std::string& path, int open_flags, int (*remove_call)(const char*)) {
  base::UniqueFd fd(
      open(path.c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  bool writable = false;
  base::UniqueFd lock_fd;
  if (fd.valid()) lock_fd = base::OpenLockDescriptor(fd.get(), &writable);
  base::ShareGuard guard(lock_fd.get(), writable);
  if (base::AnyOpenDenies(lock_fd.get(), base::kAccessDelete)) {
    return Fail(ERROR_SHARING_VIOLATION);
  }
  if (remove_call(path.c_str()) != 0) {
    const int err = errno;
    if (err == ENOTEMPTY || err == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    return Fail(base::ErrorFromErrnoForPath(err, path));
  }
  return TRUE;
}

}  // namespace

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;  // new directories take their mode from the umask
  std::string path;
  if (!PathOf(lpPathName, &path)) return FALSE;
  if (mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // Only a folder on the way can be missing here.
    if (err == ENOENT || err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(base::ErrorFromErrno(err));
  }
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string path;
  if (!PathOf(lpPathName, &path)) return FALSE;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(base::ErrorFromErrnoForPath(errno, path));
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory is removed as the platform removes a directory
    // link: the link goes, its target stays.
    struct stat target;
    if (stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return Fail(ERROR_DIRECTORY);
    }
    if (unlink(path.c_str()) != 0) return Fail(base::ErrorFromErrnoForPath(errno, path));
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  return RemoveUnlessDenied(path, O_RDONLY | O_DIRECTORY, &rmdir);
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  std::string path;
  if (!PathOf(lpFileName, &path)) return FALSE;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(base::ErrorFromErrnoForPath(errno, path));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (S_ISLNK(st.st_mode)) {
    if (unlink(path.c_str()) != 0) return Fail(base::ErrorFromErrnoForPath(errno, path));
    return TRUE;
  }
  // The platform refuses to delete a read-only file.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  return RemoveUnlessDenied(path, S_ISREG(st.st_mode) ? O_RDONLY : O_PATH, &unlink);
}
