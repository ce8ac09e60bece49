#include "base/win32_error.h"

#include <errno.h>
#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/system.h"

namespace ktplat {

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_DIRECTORY;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_BUSY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EIO:
      return ERROR_IO_DEVICE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ERROR_LOCK_VIOLATION;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EFAULT:
      return ERROR_NOACCESS;
    case ENXIO:
    case ENODEV:
      return ERROR_DEV_NOT_EXIST;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case EMLINK:
      return ERROR_TOO_MANY_LINKS;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ERANGE:
    case EOVERFLOW:
      return ERROR_ARITHMETIC_OVERFLOW;
    default:
      return ERROR_GEN_FAILURE;
  }
}

namespace {

// True when the folder that would hold path exists as a folder (or the
// path has no folder part of its own).
bool ParentIsFolder(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return true;  // relative to the cwd
  std::string parent = path.substr(0, slash);
  if (parent.empty()) return true;  // the root
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD ErrorFromErrnoForPath(int err, const std::string& path) {
  if (err == ENOENT || err == ENOTDIR) {
    return ParentIsFolder(path) ? (err == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_DIRECTORY)
                                : ERROR_PATH_NOT_FOUND;
  }
  return ErrorFromErrno(err);
}

void SetLastErrorFromErrno(int err) { SetLastError(ErrorFromErrno(err)); }

}  // namespace ktplat
