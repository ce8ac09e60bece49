// The engine's one way to the operating system: files (the FileSystem
// calls), the clock and randomness. Every engine entry point that can reach
// any of them takes an Env; the engine itself makes no OS call. Production
// uses the platform's environment (vhd_env::DefaultEnv() of
// vhd_env/default_env.h, target vhd_env); crash tests put the
// fault-injecting double of the test support in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vhd/file.h"
#include "vhd/status.h"

namespace vhd {

class Env : public FileSystem {
 public:
  // Now, in whole seconds since the Unix epoch (new disks' time stamps).
  virtual int64_t NowUnixSeconds() = 0;
  // Fills data with unpredictable bytes (disk identifiers, temporary names).
  virtual Status FillRandom(void* data, size_t size) = 0;
};

}  // namespace vhd
