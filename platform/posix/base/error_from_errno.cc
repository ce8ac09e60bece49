// The errno -> platform error table, through which every errno of a failed
// system call passes on POSIX. The engine states the same table in its own
// words (vhd::StatusFromErrno); a test holds the two to each other.
#include <errno.h>

#include "base/win32_error.h"
#include "win32/errors.h"

namespace base {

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
#ifdef EDQUOT  // not in the Windows C runtime
    case EDQUOT:
#endif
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

}  // namespace base
