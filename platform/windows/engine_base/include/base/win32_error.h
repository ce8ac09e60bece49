// The platform error for a C runtime errno, for the engine's
// StatusFromErrno on Windows, where the engine's environment reports the
// system's own error codes and errno values come only from the C runtime.
// The table (platform/common/error_from_errno.cc) is the POSIX face's, so
// the same errno reads the same on both.
#pragma once

#include "win32/errors.h"

namespace ktplat {

DWORD ErrorFromErrno(int err);

}  // namespace ktplat
