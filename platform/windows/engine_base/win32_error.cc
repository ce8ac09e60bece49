/*
 * Maps errno values to Win32 codes with one stateless switch; several values share a code, so the
 * mapping cannot be reversed.
 */
#include "base/win32_error.h"

#include <errno.h>

namespace ktplat {

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    // CreateFileW likewise answers ERROR_ACCESS_DENIED for a folder opened as a plain file.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
      return ERROR_DIRECTORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EIO:
      return ERROR_IO_DEVICE;
    // An unlisted errno must still read as a failure; only 0 gives ERROR_SUCCESS.
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace ktplat
