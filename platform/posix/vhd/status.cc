#include "vhd/status.h"

#include "base/win32_error.h"

namespace ktvhd {

Status StatusFromErrno(int err) { return ktplat::ErrorFromErrno(err); }

}  // namespace ktvhd
