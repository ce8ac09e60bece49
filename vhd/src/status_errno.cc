#include "vhd/status_errno.h"

namespace vhd {

int ErrnoFromStatus(Status status, const ErrnoChoices& choices) {
  switch (status) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_VHD_BLOCK_ALLOCATION_FAILURE:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return choices.refused_write;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return choices.held_elsewhere;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return choices.missing_file;
    default:
      return EIO;
  }
}

}  // namespace vhd
