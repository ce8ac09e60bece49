#include "vhd/windows_env.h"

#include "win32/errors.h"
// After windows.h, which it needs.
#include <bcrypt.h>

namespace vhd {

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;

class WindowsEnv final : public Env {
 public:
  explicit WindowsEnv(FileSystem& files) : files_(files) {}

  Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) override {
    return files_.Open(path, access, file);
  }
  Status Create(const std::string& path, std::unique_ptr<File>* file) override {
    return files_.Create(path, file);
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return files_.RenameNoReplace(from, to);
  }
  Status Remove(const std::string& path) override { return files_.Remove(path); }
  Status SyncFolder(const std::string& folder) override { return files_.SyncFolder(folder); }
  Status Exists(const std::string& path, bool* exists) override {
    return files_.Exists(path, exists);
  }
  Status RealPath(const std::string& path, std::string* real) override {
    return files_.RealPath(path, real);
  }
  Status CurrentFolder(std::string* folder) override { return files_.CurrentFolder(folder); }

  int64_t NowUnixSeconds() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (static_cast<int64_t>(ticks) - static_cast<int64_t>(kUnixEpochInFileTime)) / 10000000;
  }

  Status FillRandom(void* data, size_t size) override {
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
      ULONG chunk = static_cast<ULONG>(size < (1u << 30) ? size : (1u << 30));
      if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return ERROR_GEN_FAILURE;
      }
      out += chunk;
      size -= chunk;
    }
    return kOk;
  }

 private:
  FileSystem& files_;
};

}  // namespace

Env& DefaultEnv() {
  static WindowsEnv* env = new WindowsEnv(DefaultFileSystem());
  return *env;
}

}  // namespace vhd
