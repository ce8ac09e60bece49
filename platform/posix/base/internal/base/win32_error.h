// The one place where Linux errno values become the platform's error numbers
// (the values a Windows caller would read from GetLastError). Every platform
// library on POSIX maps through here so that the same failure reads the same
// everywhere.
#pragma once

#include <string>

#include "win32/types.h"

namespace base {

// The platform error for errno value err, as most calls report it:
//   ENOENT 2, ENOTDIR 267, EACCES/EPERM/EISDIR 5, EEXIST 80,
//   ENOSPC/EDQUOT/EFBIG 112, ENAMETOOLONG 206, EBUSY/ETXTBSY 170, EROFS 19,
//   EIO 1117, EMFILE/ENFILE 4, ENOMEM 8, EINVAL 87, ENOTEMPTY 145,
//   ELOOP 1921, ENOTSUP/EOPNOTSUPP/ENOSYS 50, EXDEV 17,
//   EAGAIN/EWOULDBLOCK 33, EBADF 6, EFAULT 998, ENXIO/ENODEV 55,
//   ETIMEDOUT 1460, EINTR 995, EMLINK 1142, EPIPE 109, ERANGE/EOVERFLOW 534;
//   anything else 31 (ERROR_GEN_FAILURE). 0 maps to 0.
KTVHD_PLATFORM_API DWORD ErrorFromErrno(int err);

// As ErrorFromErrno, for a failure on the named path (UTF-8): Windows says
// ERROR_PATH_NOT_FOUND (3) rather than ERROR_FILE_NOT_FOUND (2) when a
// folder on the way is missing or is not a folder, so ENOENT and ENOTDIR are
// decided by looking at the path's parent.
KTVHD_PLATFORM_API DWORD ErrorFromErrnoForPath(int err, const std::string& path);

// SetLastError(ErrorFromErrno(err)) in one call.
KTVHD_PLATFORM_API void SetLastErrorFromErrno(int err);

}  // namespace base
