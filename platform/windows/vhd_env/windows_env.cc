/*
 * Gives the engine the system's clock and random bytes, on top of the files of
 * DefaultFileSystem().
 */
#include "vhd_env/default_env.h"

#include "vhd/file_system_env.h"
#include "win32/errors.h"
// After windows.h, which it needs.
#include <bcrypt.h>

namespace vhd_env {

// The engine's types, which this file implements.
using namespace vhd;

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;

class WindowsEnv final : public FileSystemEnv {
 public:
  using FileSystemEnv::FileSystemEnv;

  int64_t NowUnixSeconds() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Signed, so a clock before 1970 gives a negative number, not a huge one; 116444736010000000
    // ticks give 1.
    return (static_cast<int64_t>(ticks) - static_cast<int64_t>(kUnixEpochInFileTime)) / 10000000;
  }

  Status FillRandom(void* data, size_t size) override {
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
      // The generator's count is a ULONG, so large requests go in pieces: 2^30 + 5 bytes take two
      // passes.
      ULONG chunk = static_cast<ULONG>(size < (1u << 30) ? size : (1u << 30));
      if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return vhd::kGenFailure;
      }
      out += chunk;
      size -= chunk;
    }
    return kOk;
  }
};

}  // namespace

Env& DefaultEnv() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static WindowsEnv* env = new WindowsEnv(DefaultFileSystem());
  return *env;
}

}  // namespace vhd_env
