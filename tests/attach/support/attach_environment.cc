#include "attach_test/attach_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "attach/loop_device.h"
#include "attach/state_dir.h"
#include "ktvhd_test/environment.h"

extern char** environ;

namespace attach_test {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

std::unique_ptr<uint8_t, FreeDeleter> AlignedBuffer(size_t length) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, length) != 0) throw std::bad_alloc();
  return std::unique_ptr<uint8_t, FreeDeleter>(static_cast<uint8_t*>(p));
}

}  // namespace

std::string ServerPath() { return KTVHD_ATTACH_TEST_SERVER; }

namespace {

// The machine's environment with every server on the ring where the kernel
// offers it (ring) or kept off it.
class FuseRunEnvironment final : public attach::Environment {
 public:
  explicit FuseRunEnvironment(bool ring) : ring_(ring) {}
  vhd::Env& engine() override { return system().engine(); }
  const std::string& state_root() const override {
    return attach::SystemEnvironment().state_root();
  }
  bool Privileged() override { return system().Privileged(); }
  DWORD StartServer(const std::string& server_path, attach::Launch launch,
                    std::string* device) override {
    launch.options.fuse_ring = ring_;
    // This process's copy of the client finds no server beside itself (the
    // installed one is found relative to libKTVHD.so): name the built one.
    // The ring's run leaves the finding to the service, as it always did.
    if (ring_) return system().StartServer(server_path, std::move(launch), device);
    return system().StartServer(server_path.empty() ? ServerPath() : server_path, std::move(launch),
                                device);
  }
  DWORD ReleaseDevice(const attach::StateDir& dir, bool refuse_if_in_use,
                      bool* had_device) override {
    return system().ReleaseDevice(dir, refuse_if_in_use, had_device);
  }
  bool DeviceStateDir(const std::string& device, attach::StateDir* dir) override {
    return system().DeviceStateDir(device, dir);
  }

 private:
  static attach::Environment& system() { return attach::SystemEnvironment(); }
  const bool ring_;
};

}  // namespace

PrivateRootEnvironment::PrivateRootEnvironment(std::string root) : root_(std::move(root)) {
  attach::EnsureStateRoot(root_);
}

vhd::Env& PrivateRootEnvironment::engine() { return attach::SystemEnvironment().engine(); }

bool PrivateRootEnvironment::Privileged() { return attach::SystemEnvironment().Privileged(); }

DWORD PrivateRootEnvironment::StartServer(const std::string& server_path, attach::Launch launch,
                                          std::string* device) {
  launch.options.fuse_ring = TestUsesFuseRing();
  return attach::SystemEnvironment().StartServer(server_path.empty() ? ServerPath() : server_path,
                                                   std::move(launch), device);
}

DWORD PrivateRootEnvironment::ReleaseDevice(const attach::StateDir& dir, bool refuse_if_in_use,
                                            bool* had_device) {
  return attach::SystemEnvironment().ReleaseDevice(dir, refuse_if_in_use, had_device);
}

bool PrivateRootEnvironment::DeviceStateDir(const std::string& device, attach::StateDir* dir) {
  int index = 0;
  std::string backing;
  return attach::WholeLoopDevice(device, &index) && attach::LoopBackingFile(index, &backing) &&
         attach::StateDir::ForDiskFile(root_, backing, dir);
}

bool TestUsesFuseRing() {
  const char* mode = getenv("KTVHD_TEST_FUSE");
  return mode == nullptr || std::string(mode) != "classic";
}

attach::Environment* ServiceEnvironmentForRun() {
  static FuseRunEnvironment ring(true), classic(false);
  return TestUsesFuseRing() ? &ring : &classic;
}

std::string AttachUnavailableReason() {
  const std::string lacks = ktvhd_test::AttachLacks();
  if (!lacks.empty()) return lacks;
  if (TestUsesFuseRing()) ktvhd_test::AllowFuseRingUntilExit();
  // Looked at directly, not through the client's own trust check (which
  // the tests test): built, and root's alone from / down.
  if (access(ServerPath().c_str(), X_OK) != 0)
    return std::string(ktvhd_test::kNeedsTool) + "the server program was not built (no liburing)";
  std::string which;
  if (!ktvhd_test::RootOwnedPath(ServerPath(), &which)) {
    return std::string(ktvhd_test::kNeedsRootOwnedBuild) +
           "the server program's path is not root's alone at " + which;
  }
  return std::string();
}

bool HaveTool(const std::string& name) { return ktvhd_test::HaveTool(name); }

int RunTool(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (err == 0 && !input.empty()) {
    ssize_t ignored = write(in_pipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(in_pipe[1]);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], chunk, sizeof(chunk))) > 0)
    text.append(chunk, static_cast<size_t>(n));
  close(out_pipe[0]);
  if (output != nullptr) *output = text;
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MakeSparseFile(const std::string& path, uint64_t size) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot create " + path);
  }
}

std::vector<uint8_t> ReadFileAt(const std::string& path, uint64_t offset, size_t length) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> data(length);
  if (fd.get() < 0 || pread(fd.get(), data.data(), length, static_cast<off_t>(offset)) !=
                          static_cast<ssize_t>(length)) {
    throw std::runtime_error("cannot read " + path);
  }
  return data;
}

void WriteFileAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0 || pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)) !=
                          static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("cannot write " + path);
  }
}

int ReadDevice(const std::string& device, uint64_t offset, size_t length,
               std::vector<uint8_t>* data) {
  Fd fd(open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  auto buffer = AlignedBuffer(length);
  ssize_t n = pread(fd.get(), buffer.get(), length, static_cast<off_t>(offset));
  if (n < 0) return errno;
  if (static_cast<size_t>(n) != length) return EIO;
  data->assign(buffer.get(), buffer.get() + length);
  return 0;
}

int WriteDevice(const std::string& device, uint64_t offset, const std::vector<uint8_t>& data) {
  Fd fd(open(device.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  auto buffer = AlignedBuffer(data.size());
  memcpy(buffer.get(), data.data(), data.size());
  ssize_t n = pwrite(fd.get(), buffer.get(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return errno;
  if (static_cast<size_t>(n) != data.size()) return EIO;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

uint64_t DeviceSize(const std::string& device) {
  Fd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t size = 0;
  if (fd.get() < 0 || ioctl(fd.get(), BLKGETSIZE64, &size) != 0) return 0;
  return size;
}

std::string SysfsAttribute(const std::string& device_name, const std::string& attribute) {
  std::ifstream in("/sys/block/" + device_name + "/" + attribute);
  std::string value;
  std::getline(in, value);
  return value;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace attach_test
