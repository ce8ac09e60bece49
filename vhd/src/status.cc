#include "vhd/status.h"

#include <cerrno>
#include <ostream>

namespace vhd {

// The platform base on POSIX maps errno the same way for its own calls, so
// one failure reads the same whichever side met it; a test holds the two
// tables to each other.
Status StatusFromErrno(int err) {
  switch (err) {
    case 0:
      return kOk;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
      return kDirectory;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kAccessDenied;
    case EEXIST:
      return kFileExists;
    case ENOSPC:
#ifdef EDQUOT  // not in the Windows C runtime
    case EDQUOT:
#endif
    case EFBIG:
      return kDiskFull;
    case ENAMETOOLONG:
      return kFilenameExcedRange;
    case EBUSY:
    case ETXTBSY:
      return kBusy;
    case EROFS:
      return kWriteProtect;
    case EIO:
      return kIoDevice;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case ENOMEM:
      return kNotEnoughMemory;
    case EINVAL:
      return kInvalidParameter;
    case ENOTEMPTY:
      return kDirNotEmpty;
    case ELOOP:
      return kCantResolveFilename;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
      return kNotSupported;
    case EXDEV:
      return kNotSameDevice;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return kLockViolation;
    case EBADF:
      return kInvalidHandle;
    case EFAULT:
      return kNoAccess;
    case ENXIO:
    case ENODEV:
      return kDevNotExist;
    case ETIMEDOUT:
      return kTimeout;
    case EINTR:
      return kOperationAborted;
    case EMLINK:
      return kTooManyLinks;
    case EPIPE:
      return kBrokenPipe;
    case ERANGE:
    case EOVERFLOW:
      return kArithmeticOverflow;
    default:
      return kGenFailure;
  }
}

std::ostream& operator<<(std::ostream& out, Status status) { return out << StatusCode(status); }

}  // namespace vhd
