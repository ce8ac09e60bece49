#include "vhd/status_errno.h"

namespace vhd {

int ErrnoFromStatus(Status status, const ErrnoChoices& choices) {
  switch (status) {
    case kOk:
      return 0;
    case kDiskFull:
    case kHandleDiskFull:
    case kBlockAllocationFailure:
      return ENOSPC;
    case kAccessDenied:
    case kWriteProtect:
      return choices.refused_write;
    case kInvalidParameter:
      return EINVAL;
    case kNotEnoughMemory:
    case kOutOfMemory:
      return ENOMEM;
    case kSharingViolation:
    case kLockViolation:
      return choices.held_elsewhere;
    case kFileNotFound:
    case kPathNotFound:
      return choices.missing_file;
    default:
      return EIO;
  }
}

}  // namespace vhd
