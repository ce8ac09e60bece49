#include "vhd/status.h"

#include "base/win32_error.h"

namespace vhd {

Status StatusFromErrno(int err) { return ktplat::ErrorFromErrno(err); }

}  // namespace vhd
