// The attachment client and server end to end, over plain raw images (the
// server's raw backend), so that everything about devices, lifetimes and
// teardown is checked independently of the VHD engine.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "attach/attach_client.h"
#include "attach/dependency_query.h"
#include "attach/loop_device.h"
#include "attach/state_dir.h"
#include "attach_test/attach_environment.h"
#include "win32/errors.h"
#include "ktvhd_test/left_out.h"

namespace {

using attach::AttachmentLease;
using attach::AttachmentRecord;
using attach::AttachRequest;
using attach_test::PathExists;
using attach_test::Pattern;
using attach_test::ReadDevice;
using attach_test::ReadFileAt;
using attach_test::WaitFor;
using attach_test::WriteDevice;

// Attaches sparse raw files to loop devices through the client API and checks data, sysfs
// attributes, attachment records and state folders before and after the detach. A test creates a
// RawImage in the fixture's scratch folder, attaches through it, and from then on names the
// attachment by the file's device and inode numbers, which survive a rename. An attachment is
// either permanent and ended by a detach call, or tied to a lease and ended by resetting the lease
// or by the death of its holder. Loop device numbers are shared with the rest of the machine, so a
// detach is judged by Bound and the vanished state folder, not by whether the device is free.
constexpr uint64_t kMiB = 1 << 20;
// Room for the partition tests: their last partition ends at sector 24576 + 40960 = 65536, which
// is 32 MiB.
constexpr uint64_t kImageSize = 64 * kMiB;

// Cuts off the five characters of "/dev/", so the argument must be a full device path; substr
// throws on anything shorter than five characters.
std::string DeviceName(const std::string& device) { return device.substr(5); }  // "loopN"

// One raw image file, attached at most once; detached again whatever the
// test's outcome. In env, the machine's own unless given.
class RawImage {
 public:
  RawImage(const std::string& path, uint64_t size, attach::Environment* env = nullptr)
      : path_(path), env_(env != nullptr ? *env : attach::SystemEnvironment()) {
    attach_test::MakeSparseFile(path, size);
    struct stat st;
    stat(path.c_str(), &st);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  ~RawImage() {
    lease_.reset();
    attach::Detach(env_, dev_, ino_);
  }

  DWORD Attach(bool read_only, bool permanent, std::string* device) {
    int fd = open(path_.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    AttachRequest request;
    request.level_paths = {path_};
    request.level_fds = {fd};
    request.read_only = read_only;
    request.permanent = permanent;
    request.backend = attach::Backend::kRaw;
    request.server_path = attach_test::ServerPath();
    if (!default_transport_) request.fuse_ring = attach_test::TestUsesFuseRing();
    DWORD code = attach::Attach(env_, request, device, &lease_);
    close(fd);
    return code;
  }

  // Attaches as a request that says nothing of the FUSE ring does.
  void LeaveTransportToDefault() { default_transport_ = true; }

  const std::string& path() const { return path_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  attach::StateDir state() const {
    return attach::StateDir::ForImage(env_.state_root(), dev_, ino_);
  }
  std::unique_ptr<AttachmentLease>& lease() { return lease_; }

 private:
  std::string path_;
  attach::Environment& env_;
  dev_t dev_;
  ino_t ino_;
  std::unique_ptr<AttachmentLease> lease_;
  bool default_transport_ = false;
};

class RawAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = attach_test::AttachUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // The device is bound to an attachment of this test's (under state_root):
  // other processes attach too, and may be given the number of a device
  // detached here.
  bool Bound(const std::string& device, const std::string& state_root = attach::kStateRoot) {
    const std::string backing =
        attach_test::SysfsAttribute(DeviceName(device), "loop/backing_file");
    attach::StateDir dir("");
    AttachmentRecord record;
    return !backing.empty() &&
           attach::StateDir::ForDiskFile(state_root, backing, &dir) &&
           attach::ReadAttachmentRecord(dir.record_path(), &record) &&
           record.image.compare(0, scratch_.path().size() + 1, scratch_.path() + "/") == 0;
  }

  attach_test::ScratchDir scratch_;
};

TEST_F(RawAttachTest, ReadWriteAttachmentServesTheFileAndDetachesCleanly) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  attach_test::WriteFileAt(image.path(), kMiB, Pattern(64 * 1024, 1));

  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  int index = -1;
  ASSERT_TRUE(attach::ParseLoopDevicePath(device, &index)) << device;
  EXPECT_EQ(attach_test::DeviceSize(device), kImageSize);
  EXPECT_EQ(attach_test::SysfsAttribute(DeviceName(device), "ro"), "0");
  EXPECT_EQ(attach_test::SysfsAttribute(DeviceName(device), "loop/dio"), "1");

  std::vector<uint8_t> data;
  ASSERT_EQ(ReadDevice(device, kMiB, 64 * 1024, &data), 0);
  EXPECT_EQ(data, Pattern(64 * 1024, 1));
  ASSERT_EQ(WriteDevice(device, 3 * kMiB, Pattern(kMiB, 2)), 0);
  EXPECT_EQ(ReadFileAt(image.path(), 3 * kMiB, kMiB), Pattern(kMiB, 2));

  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_SUCCESS);
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.image, image.path());
  EXPECT_TRUE(record.permanent);
  EXPECT_FALSE(record.read_only);

  ASSERT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_SUCCESS);
  EXPECT_FALSE(Bound(device));
  EXPECT_FALSE(PathExists(image.state().path()));
  EXPECT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_NOT_READY);
}

// The run's way of serving: on the ring's run, where the kernel allows the
// ring, the server holds one io_uring per queue the kernel has (one per
// possible CPU) and the disk works through them; on the classic run it holds
// none and works through /dev/fuse alone.
TEST_F(RawAttachTest, ServesThroughTheFuseRingWhereTheRunAndTheKernelAllowIt) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  attach_test::WriteFileAt(image.path(), 2 * kMiB, Pattern(kMiB, 5));
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_SUCCESS);
  const pid_t server = static_cast<pid_t>(record.server_pid);
  const bool ring = attach_test::TestUsesFuseRing() && ktvhd_test::KernelHasFuseRing() &&
                    ktvhd_test::KernelAllowsFuseRing();
  if (ring) {
    const int queues = ktvhd_test::FuseRingQueues();
    // Each queue's thread makes its ring after the server reported ready: on
    // a loaded machine that can take a while.
    EXPECT_TRUE(WaitFor([&] { return ktvhd_test::IoUringInstances(server) == queues; }, 60000))
        << ktvhd_test::IoUringInstances(server) << " io_uring instances for " << queues
        << " queues";
  } else {
    EXPECT_EQ(ktvhd_test::IoUringInstances(server), 0);
  }
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadDevice(device, 2 * kMiB, kMiB, &data), 0);
  EXPECT_EQ(data, Pattern(kMiB, 5));
  ASSERT_EQ(WriteDevice(device, 8 * kMiB, Pattern(kMiB, 6)), 0);
  EXPECT_EQ(ReadFileAt(image.path(), 8 * kMiB, kMiB), Pattern(kMiB, 6));
  EXPECT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_SUCCESS);
}

// Refuses io_uring_setup with EPERM in this process and whatever it starts,
// as a container's default seccomp profile does. False where it cannot.
bool RefuseIoUringFromHereOn() {
#if defined(__x86_64__) && defined(__NR_io_uring_setup)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// The server process started for the state directory dir (from its
// command line), or 0.
pid_t ServerOfStateDir(const std::string& dir) {
  const std::string wanted = std::string("--state-dir") + '\0' + dir + '\0';
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line(8192, '\0');
    const ssize_t n = read(fd, &line[0], line.size());
    close(fd);
    if (n > 0 && line.substr(0, static_cast<size_t>(n)).find(wanted) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// A server that may not make io_urings (started from behind such a filter)
// serves through /dev/fuse even where the kernel offers the ring: agreeing
// on the ring at INIT would leave every request waiting for queues that
// never get an entry.
TEST_F(RawAttachTest, ServerThatMayNotMakeIoUringsServesThroughDevFuse) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  attach_test::WriteFileAt(image.path(), 2 * kMiB, Pattern(kMiB, 7));
  // Attached from a child behind the filter; the permanent attachment
  // outlives it. The child gives up after 30 s, as a stuck disk would.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    if (!RefuseIoUringFromHereOn()) _exit(125);
    std::string device;
    _exit(image.Attach(false, true, &device) == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
    GTEST_SKIP() << ktvhd_test::kNeedsKernel << "no seccomp filter here";
  AttachmentRecord record;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      attach::FindAttachment(image.dev(), image.ino(), &record) != ERROR_SUCCESS) {
    // A server stuck on its own disk before it reported: ended, so that
    // the test's teardown can detach.
    const pid_t stuck = ServerOfStateDir(image.state().path());
    if (stuck > 0) kill(stuck, SIGKILL);
    FAIL() << "attaching from behind the filter: "
           << (WIFSIGNALED(status) ? "gave up after 30 s" : "failed");
  }
  EXPECT_EQ(ktvhd_test::IoUringInstances(static_cast<pid_t>(record.server_pid)), 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadDevice(record.device, 2 * kMiB, kMiB, &data), 0);
  EXPECT_EQ(data, Pattern(kMiB, 7));
  ASSERT_EQ(WriteDevice(record.device, 8 * kMiB, Pattern(kMiB, 8)), 0);
  EXPECT_EQ(ReadFileAt(image.path(), 8 * kMiB, kMiB), Pattern(kMiB, 8));
  EXPECT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_SUCCESS);
}

// Unless asked for the ring, a server serves through /dev/fuse, even where
// the kernel allows the ring (on the ring's run): /dev/fuse measured faster
// at every depth but 1.
TEST_F(RawAttachTest, ServesThroughDevFuseUnlessAskedForTheRing) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  attach_test::WriteFileAt(image.path(), 2 * kMiB, Pattern(kMiB, 9));
  image.LeaveTransportToDefault();
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  // Served first: on the ring, nothing would be until every queue had its
  // io_uring.
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadDevice(device, 2 * kMiB, kMiB, &data), 0);
  EXPECT_EQ(data, Pattern(kMiB, 9));
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_SUCCESS);
  EXPECT_EQ(ktvhd_test::IoUringInstances(static_cast<pid_t>(record.server_pid)), 0);
  EXPECT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_SUCCESS);
}

TEST_F(RawAttachTest, FoundUnderAnyNameOfTheImage) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  ASSERT_EQ(symlink(image.path().c_str(), scratch_.Join("alias.img").c_str()), 0);
  dev_t dev;
  ino_t ino;
  ASSERT_TRUE(attach::ImageIdentity(scratch_.Join("alias.img"), &dev, &ino));
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(dev, ino, &record), ERROR_SUCCESS);
  EXPECT_EQ(record.device, device);
}

TEST_F(RawAttachTest, RenamedImageIsStillFoundAndDetachedByItsIdentity) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  const std::string moved = scratch_.Join("moved.img");
  ASSERT_EQ(rename(image.path().c_str(), moved.c_str()), 0);

  dev_t dev;
  ino_t ino;
  ASSERT_TRUE(attach::ImageIdentity(moved, &dev, &ino));
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(dev, ino, &record), ERROR_SUCCESS);
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.image, moved);
  ASSERT_EQ(attach::Detach(dev, ino), ERROR_SUCCESS);
  EXPECT_FALSE(Bound(device));
  EXPECT_FALSE(PathExists(image.state().path()));
}

// The first entry of the list for the image, or nullptr.
const attach::Attachment* Listed(const std::vector<attach::Attachment>& all,
                                   const RawImage& image) {
  for (const attach::Attachment& attachment : all) {
    if (attachment.dev == image.dev() && attachment.ino == image.ino()) return &attachment;
  }
  return nullptr;
}

TEST_F(RawAttachTest, ListShowsEveryAttachmentUnderTheNamesItsFilesHaveNow) {
  RawImage writable(scratch_.Join("writable.img"), kImageSize);
  RawImage readable(scratch_.Join("readable.img"), kImageSize);
  const int64_t before = time(nullptr);
  std::string writable_device, readable_device;
  ASSERT_EQ(writable.Attach(false, true, &writable_device), ERROR_SUCCESS);
  ASSERT_EQ(readable.Attach(true, false, &readable_device), ERROR_SUCCESS);
  const int64_t after = time(nullptr);
  const std::string moved = scratch_.Join("moved.img");
  ASSERT_EQ(rename(writable.path().c_str(), moved.c_str()), 0);

  std::vector<attach::Attachment> all;
  ASSERT_EQ(attach::ListAttachments(&all), ERROR_SUCCESS);
  const attach::Attachment* first = Listed(all, writable);
  const attach::Attachment* second = Listed(all, readable);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->record.image, moved);
  EXPECT_EQ(first->record.device, writable_device);
  EXPECT_FALSE(first->record.read_only);
  EXPECT_TRUE(first->record.permanent);
  EXPECT_GE(first->record.attached_at, before);
  EXPECT_LE(first->record.attached_at, after);
  EXPECT_EQ(second->record.image, readable.path());
  EXPECT_EQ(second->record.device, readable_device);
  EXPECT_TRUE(second->record.read_only);
  EXPECT_FALSE(second->record.permanent);
  // In device order (other processes' attachments included, whose records
  // need not agree with ours).
  for (size_t i = 1; i < all.size(); ++i) {
    int previous = 0, index = 0;
    ASSERT_TRUE(attach::ParseLoopDevicePath(all[i - 1].record.device, &previous));
    ASSERT_TRUE(attach::ParseLoopDevicePath(all[i].record.device, &index));
    EXPECT_LE(previous, index);
  }

  // A deleted image is still attached, under the name it had.
  ASSERT_EQ(unlink(readable.path().c_str()), 0);
  ASSERT_EQ(attach::ListAttachments(&all), ERROR_SUCCESS);
  ASSERT_NE(Listed(all, readable), nullptr);
  EXPECT_EQ(Listed(all, readable)->record.image, readable.path());

  ASSERT_EQ(attach::Detach(writable.dev(), writable.ino()), ERROR_SUCCESS);
  readable.lease().reset();
  ASSERT_EQ(attach::ListAttachments(&all), ERROR_SUCCESS);
  EXPECT_EQ(Listed(all, writable), nullptr);
  EXPECT_EQ(Listed(all, readable), nullptr);
}

TEST_F(RawAttachTest, DetachByTheDevicePath) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  const bool partitioned = attach_test::HaveTool("sfdisk");
  if (!partitioned) {
    KTVHD_LEFT_OUT(ktvhd_test::kNeedsTool << "sfdisk is not installed: no partition device tried");
  } else {
    ASSERT_EQ(attach_test::RunTool({"sfdisk", "-q", image.path()}, "label: dos\n,,83\n"), 0);
  }
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  ASSERT_EQ(rename(image.path().c_str(), scratch_.Join("moved.img").c_str()), 0);
  const std::string plain = scratch_.Join("plain.img");
  attach_test::MakeSparseFile(plain, 8 * kMiB);
  std::string loop;
  ASSERT_EQ(attach_test::RunTool({"losetup", "--find", "--show", plain}, "", &loop), 0);
  loop.erase(loop.find_last_not_of("\n") + 1);

  std::vector<std::string> refused = {
      scratch_.Join("moved.img"), "/dev/null", scratch_.path(), "/dev/loop",
      "/dev/loop99999",           loop};
  if (partitioned) refused.push_back(device + "p1");
  for (const std::string& path : refused) {
    EXPECT_EQ(attach::DetachDevice(path), ERROR_VIRTDISK_NOT_VIRTUAL_DISK) << path;
  }
  EXPECT_TRUE(Bound(device));
  int index = 0;
  ASSERT_TRUE(attach::ParseLoopDevicePath(loop, &index)) << loop;
  EXPECT_EQ(attach::UnbindLoopDevice(index, false, std::chrono::seconds(10)), ERROR_SUCCESS);

  // Any name of the device node will do.
  ASSERT_EQ(symlink(device.c_str(), scratch_.Join("device").c_str()), 0);
  ASSERT_EQ(attach::DetachDevice(scratch_.Join("device")), ERROR_SUCCESS);
  EXPECT_FALSE(Bound(device));
  EXPECT_FALSE(PathExists(image.state().path()));
  // (Not asked again by the device: another process may have been given
  // that loop device by now.)
}

TEST_F(RawAttachTest, SecondAttachIsRefusedAndChangesNothing) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  std::string second;
  std::unique_ptr<AttachmentLease> ignored;
  EXPECT_EQ(image.Attach(true, true, &second), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(second.empty());
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_SUCCESS);
  EXPECT_EQ(record.device, device);
  EXPECT_FALSE(record.read_only);
  EXPECT_EQ(WriteDevice(device, 0, Pattern(4096, 3)), 0);
}

TEST_F(RawAttachTest, ReadOnlyAttachmentRefusesWrites) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  attach_test::WriteFileAt(image.path(), 0, Pattern(4096, 4));
  std::string device;
  ASSERT_EQ(image.Attach(true, true, &device), ERROR_SUCCESS);
  EXPECT_EQ(attach_test::SysfsAttribute(DeviceName(device), "ro"), "1");
  EXPECT_NE(WriteDevice(device, 0, Pattern(4096, 5)), 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadDevice(device, 0, 4096, &data), 0);
  EXPECT_EQ(data, Pattern(4096, 4));
  EXPECT_EQ(ReadFileAt(image.path(), 0, 4096), Pattern(4096, 4));
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_SUCCESS);
  EXPECT_TRUE(record.read_only);
}

TEST_F(RawAttachTest, DiscardAndWriteZeroesReadBackAsZeros) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  const std::vector<uint8_t> zeros(kMiB, 0);
  struct Case {
    const char* name;
    unsigned long request;
  } cases[] = {{"BLKDISCARD", BLKDISCARD}, {"BLKZEROOUT", BLKZEROOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case: otherwise BLKZEROOUT would find the zeros BLKDISCARD left and pass
    // without doing anything.
    ASSERT_EQ(WriteDevice(device, 4 * kMiB, Pattern(3 * kMiB, 6)), 0);
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Both requests take a start and a length in bytes, not an end: the range is 5 MiB up to 6
    // MiB, in the middle of the pattern from 4 MiB to 7 MiB.
    uint64_t range[2] = {5 * kMiB, kMiB};
    EXPECT_EQ(ioctl(fd, c.request, range), 0) << strerror(errno);
    close(fd);
    std::vector<uint8_t> data;
    ASSERT_EQ(ReadDevice(device, 5 * kMiB, kMiB, &data), 0);
    EXPECT_EQ(data, zeros);
    // The MiB just before the range holds the beginning of the 3 MiB pattern, so it can be
    // compared with a shorter pattern of the same seed.
    ASSERT_EQ(ReadDevice(device, 4 * kMiB, kMiB, &data), 0);
    EXPECT_EQ(data, Pattern(kMiB, 6));  // neighbours untouched
    // The zeros have to be in the image too, not only in what the device returns.
    EXPECT_EQ(ReadFileAt(image.path(), 5 * kMiB, kMiB), zeros);
  }
}

// A flush of the device is acknowledged only once it reached the image file:
// nothing written through the device is left in the file's page cache.
TEST_F(RawAttachTest, DeviceFlushReachesTheImageFile) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  if (attach_test::DirtyPages(image.path()) < 0)
    GTEST_SKIP() << ktvhd_test::kNeedsKernel << "no cachestat(2) before Linux 6.5";
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  int fd = open(device.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> data = Pattern(kMiB, 8);
  void* buffer = nullptr;
  ASSERT_EQ(posix_memalign(&buffer, 4096, data.size()), 0);
  memcpy(buffer, data.data(), data.size());
  ASSERT_EQ(pwrite(fd, buffer, data.size(), 0), static_cast<ssize_t>(data.size()));
  free(buffer);
  // Written back only on request: the kernel waits 30 s before it would.
  EXPECT_GT(attach_test::DirtyPages(image.path()), 0);
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_EQ(attach_test::DirtyPages(image.path()), 0);
  close(fd);
}

// Partition tables as sfdisk writes them; the kernel here parses none, so
// these partitions exist only because the server added them.
TEST_F(RawAttachTest, PartitionsOfTheTableAppearAsDevices) {
  if (!attach_test::HaveTool("sfdisk"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "sfdisk is not installed";
  struct Case {
    const char* label;
    const char* script;
  } cases[] = {
      {"dos", "label: dos\nstart=2048, size=20480, type=83\nstart=24576, size=40960, type=83\n"},
      {"gpt", "label: gpt\nstart=2048, size=20480\nstart=24576, size=40960\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawImage image(scratch_.Join(std::string(c.label) + ".img"), kImageSize);
    ASSERT_EQ(attach_test::RunTool({"sfdisk", "-q", image.path()}, c.script), 0);
    std::string device;
    ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
    const std::string name = DeviceName(device);
    EXPECT_EQ(attach_test::SysfsAttribute(name, name + "p1/start"), "2048");
    EXPECT_EQ(attach_test::SysfsAttribute(name, name + "p1/size"), "20480");
    EXPECT_EQ(attach_test::SysfsAttribute(name, name + "p2/start"), "24576");
    EXPECT_EQ(attach_test::SysfsAttribute(name, name + "p2/size"), "40960");
    EXPECT_TRUE(PathExists(device + "p2"));
    ASSERT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_SUCCESS);
    // PARTSCAN makes the kernel drop them with the binding.
    EXPECT_FALSE(PathExists("/sys/block/" + name + "/" + name + "p1"));
  }
}

TEST_F(RawAttachTest, DetachRefusesWhileAVolumeIsMounted) {
  if (!attach_test::HaveTool("mkfs.ext4"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "mkfs.ext4 is not installed";
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  ASSERT_EQ(attach_test::RunTool({"mkfs.ext4", "-q", "-F", device}), 0);
  const std::string mountpoint = scratch_.Join("mnt");
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0700), 0);
  ASSERT_EQ(mount(device.c_str(), mountpoint.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);

  EXPECT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_DEVICE_IN_USE);
  EXPECT_TRUE(Bound(device));
  AttachmentRecord record;
  EXPECT_EQ(attach::FindAttachment(image.dev(), image.ino(), &record), ERROR_SUCCESS);
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadDevice(device, 0, 4096, &data), 0);

  ASSERT_EQ(umount(mountpoint.c_str()), 0);
  EXPECT_EQ(attach::Detach(image.dev(), image.ino()), ERROR_SUCCESS);
  EXPECT_FALSE(Bound(device));
}

TEST_F(RawAttachTest, ClosingTheLeaseEndsAnAttachmentWithoutPermanentLifetime) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(true, false, &device), ERROR_SUCCESS);
  ASSERT_NE(image.lease(), nullptr);
  EXPECT_TRUE(Bound(device));
  // Checked immediately afterwards with no waiting, so resetting the lease must return only when
  // the detach is complete.
  image.lease().reset();
  EXPECT_FALSE(Bound(device));
  EXPECT_FALSE(PathExists(image.state().path()));
}

// The handle closes while a volume of the disk is still mounted: the device
// stays (the volume needs it) and goes by itself once the volume does.
TEST_F(RawAttachTest, LeaseEndingUnderAMountedVolumeDetachesAfterTheUnmount) {
  if (!attach_test::HaveTool("mkfs.ext4"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "mkfs.ext4 is not installed";
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  std::string device;
  ASSERT_EQ(image.Attach(false, false, &device), ERROR_SUCCESS);
  ASSERT_EQ(attach_test::RunTool({"mkfs.ext4", "-q", "-F", device}), 0);
  const std::string mountpoint = scratch_.Join("mnt");
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0700), 0);
  ASSERT_EQ(mount(device.c_str(), mountpoint.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
  image.lease().reset();
  EXPECT_TRUE(Bound(device));
  ASSERT_EQ(close(open((mountpoint + "/still-writable").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(umount(mountpoint.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return !Bound(device) && !PathExists(image.state().path()); }, 10000));
}

TEST_F(RawAttachTest, DeathOfTheLeaseHolderEndsTheAttachment) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The image exists before the fork, so parent and child know the same identity; the lease is
  // created in the child alone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string device;
    DWORD code = image.Attach(true, false, &device);
    std::string line = code == ERROR_SUCCESS ? device : "error";
    ssize_t ignored = write(report[1], line.data(), line.size());
    (void)ignored;
    // _exit runs no destructors, so the child's RawImage neither resets the lease nor detaches.
    // Only the kernel closing the dead process's descriptors ends the lease.
    _exit(0);  // the lease is never closed: the process just ends
  }
  // With its own copy of the write end closed, the parent reads end of file instead of blocking if
  // the child dies without a report.
  close(report[1]);
  char buffer[64] = {};
  // One byte is held back so that the zeroed buffer always ends in a NUL and can be turned into a
  // string.
  ssize_t n = read(report[0], buffer, sizeof(buffer) - 1);
  close(report[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(n, 0);
  const std::string device(buffer);
  ASSERT_NE(device, "error");
  EXPECT_TRUE(WaitFor([&] { return !Bound(device) && !PathExists(image.state().path()); }, 10000));
}

TEST_F(RawAttachTest, DeadServerGivesIoErrorsAndDetachStillCleansUp) {
  // What the dead server leaves must still be there for the detach to
  // clear: out of reach of other processes' sweeps.
  attach_test::PrivateRootEnvironment env(scratch_.Join("state"));
  RawImage image(scratch_.Join("disk.img"), kImageSize, &env);
  std::string device;
  ASSERT_EQ(image.Attach(false, true, &device), ERROR_SUCCESS);
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(env, image.dev(), image.ino(), &record), ERROR_SUCCESS);
  ASSERT_GT(record.server_pid, 0);
  ASSERT_EQ(kill(record.server_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !attach::StateDirIsLive(image.state()); }, 10000));
  EXPECT_EQ(attach::FindAttachment(env, image.dev(), image.ino(), &record),
            ERROR_DEV_NOT_EXIST);

  // The read must fail, not hang: it runs aside, with a deadline.
  auto read = std::async(std::launch::async, [&] {
    std::vector<uint8_t> data;
    return ReadDevice(device, 0, 4096, &data);
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(read.get(), 0);

  EXPECT_EQ(attach::Detach(env, image.dev(), image.ino()), ERROR_SUCCESS);
  EXPECT_FALSE(Bound(device, env.state_root()));
  EXPECT_FALSE(PathExists(image.state().path()));
}

TEST_F(RawAttachTest, AttachingSweepsWhatDeadServersLeft) {
  RawImage dead(scratch_.Join("dead.img"), kImageSize);
  std::string dead_device;
  ASSERT_EQ(dead.Attach(false, true, &dead_device), ERROR_SUCCESS);
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(dead.dev(), dead.ino(), &record), ERROR_SUCCESS);
  ASSERT_EQ(kill(record.server_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !attach::StateDirIsLive(dead.state()); }, 10000));
  // A leftover with no device at all, as a server killed early leaves it.
  const attach::StateDir empty(std::string(attach::kStateRoot) + "/0-1");
  ASSERT_EQ(attach::EnsureStateRoot(), ERROR_SUCCESS);
  ASSERT_EQ(mkdir(empty.path().c_str(), 0700), 0);
  close(open(empty.lock_path().c_str(), O_CREAT | O_WRONLY, 0600));

  RawImage other(scratch_.Join("other.img"), kImageSize);
  std::string device;
  ASSERT_EQ(other.Attach(false, true, &device), ERROR_SUCCESS);
  EXPECT_FALSE(PathExists(dead.state().path()));
  EXPECT_FALSE(PathExists(empty.path()));
  EXPECT_FALSE(Bound(dead_device) &&
               attach_test::SysfsAttribute(DeviceName(dead_device), "loop/backing_file") ==
                   dead.state().disk_path());
}

TEST_F(RawAttachTest, NonRootCallersGetPrivilegeNotHeld) {
  RawImage image(scratch_.Join("disk.img"), kImageSize);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DWORD codes[4] = {0, 0, 0, 0};
    if (setresuid(65534, 65534, 65534) == 0) {
      std::string device;
      codes[0] = image.Attach(false, true, &device);
      codes[1] = attach::Detach(image.dev(), image.ino());
      codes[2] = attach::DetachDevice("/dev/loop0");
      std::vector<attach::Attachment> all;
      codes[3] = attach::ListAttachments(&all);
    }
    ssize_t ignored = write(report[1], codes, sizeof(codes));
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  DWORD codes[4] = {0, 0, 0, 0};
  ssize_t n = read(report[0], codes, sizeof(codes));
  close(report[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(codes)));
  EXPECT_EQ(codes[0], ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(codes[1], ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(codes[2], ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(codes[3], ERROR_ACCESS_DENIED);
  EXPECT_FALSE(PathExists(image.state().path()));
}

}  // namespace
