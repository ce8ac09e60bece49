#include "vhd_env/default_env.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include "vhd/file_system_env.h"

namespace vhd_env {

// The engine's types, which this file implements.
using namespace vhd;

namespace {

class PosixEnv final : public FileSystemEnv {
 public:
  using FileSystemEnv::FileSystemEnv;

  int64_t NowUnixSeconds() override { return static_cast<int64_t>(time(nullptr)); }

  Status FillRandom(void* data, size_t size) override {
    auto* out = static_cast<uint8_t*>(data);
    size_t filled = 0;
    while (filled < size) {
      ssize_t n = getrandom(out + filled, size - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      filled += static_cast<size_t>(n);
    }
    return kOk;
  }
};

}  // namespace

Env& DefaultEnv() {
  static PosixEnv* env = new PosixEnv(DefaultFileSystem());
  return *env;
}

}  // namespace vhd_env
