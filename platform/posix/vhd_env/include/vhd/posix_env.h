// The engine's environment on POSIX: DefaultFileSystem()'s files, the
// system clock and the kernel's random bytes.
#pragma once

#include "vhd/env.h"

namespace vhd {

// The process's environment; lives as long as the process.
Env& DefaultEnv();

}  // namespace vhd
