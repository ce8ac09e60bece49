// Engine results are the platform's error numbers (win32/errors.h): 0 for
// success, the ERROR_VHD_* family for format problems, and the mapped errno
// for file failures. The adapter passes them on unchanged.
#pragma once

#include <cstdint>

#include "win32/errors.h"

namespace vhd {

using Status = uint32_t;
constexpr Status kOk = ERROR_SUCCESS;

// The platform error for a failed file call's errno.
Status StatusFromErrno(int err);

}  // namespace vhd

// Returns from the enclosing function when expr yields a failure.
#define KTVHD_RETURN_IF_ERROR(expr)                        \
  do {                                                     \
    ::vhd::Status ktvhd_status_ = (expr);                  \
    if (ktvhd_status_ != ::vhd::kOk) return ktvhd_status_; \
  } while (0)
