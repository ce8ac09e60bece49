#include "vhd/posix_env.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include "vhd/posix_file_system.h"

namespace vhd {

namespace {

class PosixEnv final : public Env {
 public:
  explicit PosixEnv(FileSystem& files) : files_(files) {}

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

 private:
  FileSystem& files_;
};

}  // namespace

Env& DefaultEnv() {
  static PosixEnv* env = new PosixEnv(DefaultFileSystem());
  return *env;
}

}  // namespace vhd
