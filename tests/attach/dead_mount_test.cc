// Releasing a state directory whose server is gone: the FUSE mount on its
// disk file must go whatever the mount answers. A dead server's mount
// answers stat with an error, and which one depends on how far the kernel
// got in ending the connection (on the FUSE ring, ECANCELED while the
// killed server's rings are still being torn down, ENOTCONN or
// ECONNABORTED after). A stand-in server here answers every stat with the
// error of the case, so each one is met every run, not only when a killed
// server's teardown happens to be caught halfway.
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "attach/state_dir.h"
#include "attach/teardown.h"
#include "attach_test/attach_environment.h"
#include "win32/errors.h"

namespace {

using attach_test::PathExists;

// True when mountinfo lists a mount on path.
bool MountedOn(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "ID PARENT MAJ:MIN ROOT MOUNT-POINT ...": the fifth field.
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 1);
    if (line.compare(at + 1, end - at - 1, path) == 0) return true;
  }
  return false;
}

// A FUSE file system mounted on one regular file, whose root answers every
// GETATTR with one error and every other request but INIT with ENOSYS.
class RefusingMount {
 public:
  RefusingMount(const std::string& file, int getattr_error) : file_(file), error_(getattr_error) {
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options = "fd=" + std::to_string(fd_) +
                                ",rootmode=100600,user_id=0,group_id=0";
    if (mount("ktvhd-test", file.c_str(), "fuse.ktvhd-test", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    server_ = std::thread([this] { Serve(); });
  }
  ~RefusingMount() {
    if (fd_ < 0) return;
    // Whatever the test left mounted goes; the server then reads ENODEV.
    umount2(file_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    server_.join();
    close(fd_);
  }
  bool mounted() const { return fd_ >= 0; }

 private:
  void Reply(uint64_t unique, int error, const void* body, size_t size) {
    fuse_out_header out = {};
    out.len = static_cast<uint32_t>(sizeof out + size);
    out.error = -error;
    out.unique = unique;
    std::vector<uint8_t> bytes(out.len);
    memcpy(bytes.data(), &out, sizeof out);
    if (size > 0) memcpy(bytes.data() + sizeof out, body, size);
    ssize_t ignored = write(fd_, bytes.data(), bytes.size());
    (void)ignored;
  }

  void Serve() {
    std::vector<uint8_t> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in;
      memcpy(&in, buffer.data(), sizeof in);
      if (in.opcode == FUSE_INIT) {
        fuse_init_in init;
        memcpy(&init, buffer.data() + sizeof in, sizeof init);
        fuse_init_out out = {};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        Reply(in.unique, 0, &out, sizeof out);
      } else if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) {
        // Never answered.
      } else {
        Reply(in.unique, in.opcode == FUSE_GETATTR ? error_ : ENOSYS, nullptr, 0);
      }
    }
  }

  std::string file_;
  int error_;
  int fd_ = -1;
  std::thread server_;
};

struct DeadMountCase {
  const char* name;
  int error;
};

void PrintTo(const DeadMountCase& c, std::ostream* out) { *out << c.name; }

class DeadMountTest : public ::testing::TestWithParam<DeadMountCase> {
 protected:
  void SetUp() override {
    const std::string lacks = ktvhd_test::AttachLacks();
    if (!lacks.empty()) GTEST_SKIP() << lacks;
  }
  attach_test::ScratchDir scratch_;
};

TEST_P(DeadMountTest, ReleasingTheDirectoryUnmountsItsDiskFile) {
  const attach::StateDir dir(scratch_.Join("state"));
  ASSERT_EQ(mkdir(dir.path().c_str(), 0700), 0);
  attach_test::MakeSparseFile(dir.disk_path(), 1 << 20);
  RefusingMount mount(dir.disk_path(), GetParam().error);
  ASSERT_TRUE(mount.mounted()) << strerror(errno);
  ASSERT_TRUE(MountedOn(dir.disk_path()));
  // What the teardown meets: the case's error, from the mount.
  struct stat st;
  ASSERT_NE(stat(dir.disk_path().c_str(), &st), 0);
  ASSERT_EQ(errno, GetParam().error) << strerror(errno);

  bool had_device = true;
  EXPECT_EQ(attach::ReleaseDevice(dir, true, &had_device), ERROR_SUCCESS);
  EXPECT_FALSE(had_device);
  EXPECT_FALSE(MountedOn(dir.disk_path()));
  // So the directory can go, as a detach or a sweep then removes it.
  attach::RemoveStateDir(dir);
  EXPECT_FALSE(PathExists(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Errors, DeadMountTest,
                         ::testing::Values(DeadMountCase{"NotConnected", ENOTCONN},
                                           DeadMountCase{"Aborted", ECONNABORTED},
                                           DeadMountCase{"Canceled", ECANCELED},
                                           DeadMountCase{"IoError", EIO}),
                         [](const ::testing::TestParamInfo<DeadMountCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
