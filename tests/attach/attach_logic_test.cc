// The attachment client's own logic over the environment double: state
// directories and their lock, the record, refusals, lifetimes, and what is
// swept after dead servers. No root, no FUSE, no loop device: the kernel's
// side is pretended (attach_test/environment_double.h); the state directories
// are real, in a scratch folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attach/attach_client.h"
#include "attach/state_dir.h"
#include "base/unique_fd.h"
#include "attach_test/environment_double.h"
#include "ktvhd_test/scratch_dir.h"
#include "win32/errors.h"

namespace {

using attach::AttachmentLease;
using attach::AttachmentRecord;
using attach::StateDir;
using attach_test::EnvironmentDouble;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class AttachLogicTest : public ::testing::Test {
 protected:
  AttachLogicTest() : env_(scratch_.Join("state")) {}

  // An image file of the scratch folder: any file will do, nothing reads it.
  struct Image {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Image NewImage(const std::string& name) {
    Image image;
    image.path = scratch_.Join(name);
    base::UniqueFd fd(open(image.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct stat st;
    EXPECT_EQ(fstat(fd.get(), &st), 0);
    image.dev = st.st_dev;
    image.ino = st.st_ino;
    return image;
  }

  DWORD Attach(const Image& image, bool read_only, bool permanent, std::string* device,
               std::unique_ptr<AttachmentLease>* lease = nullptr,
               const std::vector<std::string>& ancestors = {}) {
    base::UniqueFd fd(open(image.path.c_str(), O_RDONLY | O_CLOEXEC));
    attach::AttachRequest request;
    request.level_paths = {image.path};
    request.level_fds = {fd.get()};
    for (const std::string& ancestor : ancestors) {
      request.level_paths.push_back(ancestor);
      request.level_fds.push_back(fd.get());
    }
    request.read_only = read_only;
    request.permanent = permanent;
    std::unique_ptr<AttachmentLease> ignored;
    return attach::Attach(env_, request, device, lease != nullptr ? lease : &ignored);
  }

  StateDir State(const Image& image) {
    return StateDir::ForImage(env_.state_root(), image.dev, image.ino);
  }

  ktvhd_test::ScratchDir scratch_;
  EnvironmentDouble env_;
};

TEST_F(AttachLogicTest, AttachingLeavesAPrivateStateDirWithItsRecord) {
  const Image image = NewImage("disk.vhd");
  env_.clock_env.now = 1766512345;
  std::string device;
  ASSERT_EQ(Attach(image, true, true, &device, nullptr, {"/srv/base.vhd"}), ERROR_SUCCESS);
  EXPECT_EQ(device, "/dev/loop100");

  struct stat root;
  ASSERT_EQ(stat(env_.state_root().c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 0777, 0700u);
  const StateDir dir = State(image);
  EXPECT_EQ(dir.path(),
            env_.state_root() + "/" + std::to_string(image.dev) + "-" + std::to_string(image.ino));
  EXPECT_TRUE(attach::StateDirIsLive(dir));
  ASSERT_EQ(env_.launches().size(), 1u);
  EXPECT_EQ(env_.launches()[0].state_dir, dir.path());
  EXPECT_EQ(env_.launches()[0].level_paths,
            (std::vector<std::string>{image.path, "/srv/base.vhd"}));
  EXPECT_TRUE(env_.launches()[0].read_only);
  EXPECT_TRUE(env_.launches()[0].permanent);

  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(env_, image.dev, image.ino, &record), ERROR_SUCCESS);
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.image, image.path);
  EXPECT_EQ(record.ancestors, std::vector<std::string>{"/srv/base.vhd"});
  EXPECT_TRUE(record.read_only);
  EXPECT_TRUE(record.permanent);
  EXPECT_EQ(record.attached_at, 1766512345);
}

TEST_F(AttachLogicTest, ASecondAttachIsRefusedAndStartsNoServer) {
  const Image image = NewImage("disk.vhd");
  std::string device, second;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  EXPECT_EQ(Attach(image, true, true, &second), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(env_.launches().size(), 1u);
  AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(env_, image.dev, image.ino, &record), ERROR_SUCCESS);
  EXPECT_FALSE(record.read_only);
}

TEST_F(AttachLogicTest, FailedStartsLeaveNoStateBehind) {
  struct Case {
    EnvironmentDouble::Server server;
    DWORD code;
  } cases[] = {
      {EnvironmentDouble::Server::kMissing, ERROR_NOT_SUPPORTED},
      {EnvironmentDouble::Server::kReportsError, 1117},
      {EnvironmentDouble::Server::kDiesSilently, ERROR_GEN_FAILURE},
  };
  const Image image = NewImage("disk.vhd");
  for (const Case& c : cases) {
    env_.server = c.server;
    std::string device;
    EXPECT_EQ(Attach(image, false, true, &device), c.code);
    EXPECT_TRUE(device.empty());
    EXPECT_FALSE(Exists(State(image).path())) << c.code;
    AttachmentRecord record;
    EXPECT_EQ(attach::FindAttachment(env_, image.dev, image.ino, &record), ERROR_DEV_NOT_EXIST);
  }
  // And the image can be attached once a server runs.
  env_.server = EnvironmentDouble::Server::kServes;
  std::string device;
  EXPECT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
}

TEST_F(AttachLogicTest, WithoutPrivilegeNothingIsTouched) {
  const Image image = NewImage("disk.vhd");
  std::string device;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  env_.privileged = false;
  std::string second;
  const Image other = NewImage("other.vhd");
  EXPECT_EQ(Attach(other, false, true, &second), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(attach::DetachDevice(env_, device), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(Exists(State(other).path()));
  EXPECT_TRUE(env_.Bound(device));
  EXPECT_EQ(env_.launches().size(), 1u);
}

TEST_F(AttachLogicTest, DetachEndsTheAttachmentAndClearsItsState) {
  const Image image = NewImage("disk.vhd");
  std::string device;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  ASSERT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_SUCCESS);
  EXPECT_FALSE(env_.Bound(device));
  EXPECT_FALSE(Exists(State(image).path()));
  AttachmentRecord record;
  EXPECT_EQ(attach::FindAttachment(env_, image.dev, image.ino, &record), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_NOT_READY);
}

TEST_F(AttachLogicTest, DetachByDeviceFindsTheAttachmentBehindIt) {
  const Image image = NewImage("disk.vhd");
  std::string device;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  EXPECT_EQ(attach::DetachDevice(env_, "/dev/loop7"), ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
  EXPECT_TRUE(env_.Bound(device));
  ASSERT_EQ(attach::DetachDevice(env_, device), ERROR_SUCCESS);
  EXPECT_FALSE(env_.Bound(device));
  EXPECT_FALSE(Exists(State(image).path()));
  EXPECT_EQ(attach::DetachDevice(env_, device), ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
}

TEST_F(AttachLogicTest, AMountedVolumeKeepsTheAttachment) {
  const Image image = NewImage("disk.vhd");
  std::string device;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  env_.SetInUse(device, true);
  EXPECT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_DEVICE_IN_USE);
  EXPECT_EQ(attach::DetachDevice(env_, device), ERROR_DEVICE_IN_USE);
  AttachmentRecord record;
  EXPECT_EQ(attach::FindAttachment(env_, image.dev, image.ino, &record), ERROR_SUCCESS);
  env_.SetInUse(device, false);
  EXPECT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_SUCCESS);
}

TEST_F(AttachLogicTest, TheLeaseHoldsAnAttachmentWithoutPermanentLifetime) {
  const Image image = NewImage("disk.vhd");
  std::string device;
  std::unique_ptr<AttachmentLease> lease;
  ASSERT_EQ(Attach(image, true, false, &device, &lease), ERROR_SUCCESS);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->dev(), image.dev);
  env_.ServeLeases();
  EXPECT_TRUE(env_.Bound(device));
  lease.reset();
  EXPECT_FALSE(env_.Bound(device));
  EXPECT_FALSE(Exists(State(image).path()));

  // Released after an explicit detach, the lease ends nothing more: not the
  // attachment made after it.
  ASSERT_EQ(Attach(image, true, false, &device, &lease), ERROR_SUCCESS);
  ASSERT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_SUCCESS);
  lease->Release();
  std::string again;
  ASSERT_EQ(Attach(image, true, true, &again), ERROR_SUCCESS);
  lease.reset();
  env_.ServeLeases();
  EXPECT_TRUE(env_.Bound(again));

  // A permanent attachment has no lease.
  const Image other = NewImage("other.vhd");
  std::unique_ptr<AttachmentLease> none;
  ASSERT_EQ(Attach(other, true, true, &device, &none), ERROR_SUCCESS);
  EXPECT_EQ(none, nullptr);
}

TEST_F(AttachLogicTest, ADeadServersDeviceIsClearedByDetach) {
  const Image image = NewImage("disk.vhd");
  std::string device;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  env_.KillServer(device);
  AttachmentRecord record;
  EXPECT_EQ(attach::FindAttachment(env_, image.dev, image.ino, &record), ERROR_DEV_NOT_EXIST);
  std::vector<attach::Attachment> all;
  ASSERT_EQ(attach::ListAttachments(env_, &all), ERROR_SUCCESS);
  EXPECT_TRUE(all.empty());
  // It was attached until now: the detach succeeds.
  EXPECT_EQ(attach::Detach(env_, image.dev, image.ino), ERROR_SUCCESS);
  EXPECT_FALSE(env_.Bound(device));
  EXPECT_FALSE(Exists(State(image).path()));
}

TEST_F(AttachLogicTest, AttachingSweepsWhatDeadServersLeftUnlessStillInUse) {
  const Image dead = NewImage("dead.vhd");
  const Image busy = NewImage("busy.vhd");
  std::string dead_device, busy_device;
  ASSERT_EQ(Attach(dead, false, true, &dead_device), ERROR_SUCCESS);
  ASSERT_EQ(Attach(busy, false, true, &busy_device), ERROR_SUCCESS);
  env_.KillServer(dead_device);
  env_.KillServer(busy_device);
  env_.SetInUse(busy_device, true);
  // What a server killed before it had a device leaves: a lock, no record.
  const StateDir empty(env_.state_root() + "/0-1");
  ASSERT_EQ(mkdir(empty.path().c_str(), 0700), 0);
  close(open(empty.lock_path().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

  const Image other = NewImage("other.vhd");
  std::string device;
  ASSERT_EQ(Attach(other, false, true, &device), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(State(dead).path()));
  EXPECT_FALSE(env_.Bound(dead_device));
  EXPECT_FALSE(Exists(empty.path()));
  EXPECT_TRUE(Exists(State(busy).path()));
  EXPECT_TRUE(env_.Bound(busy_device));
  // The busy one's image cannot be attached again while its old device is in use.
  std::string again;
  EXPECT_EQ(Attach(busy, false, true, &again), ERROR_SHARING_VIOLATION);
}

TEST_F(AttachLogicTest, ListShowsTheLiveAttachmentsInDeviceOrder) {
  const Image first = NewImage("first.vhd");
  const Image second = NewImage("second.vhd");
  const Image third = NewImage("third.vhd");
  std::string first_device, second_device, third_device;
  env_.clock_env.now = 1000;
  ASSERT_EQ(Attach(first, false, true, &first_device), ERROR_SUCCESS);
  env_.clock_env.now = 2000;
  std::unique_ptr<AttachmentLease> lease;
  ASSERT_EQ(Attach(second, true, false, &second_device, &lease), ERROR_SUCCESS);
  ASSERT_EQ(Attach(third, false, true, &third_device), ERROR_SUCCESS);
  env_.KillServer(third_device);

  std::vector<attach::Attachment> all;
  ASSERT_EQ(attach::ListAttachments(env_, &all), ERROR_SUCCESS);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].dev, first.dev);
  EXPECT_EQ(all[0].ino, first.ino);
  EXPECT_EQ(all[0].record.device, first_device);
  EXPECT_EQ(all[0].record.image, first.path);
  EXPECT_FALSE(all[0].record.read_only);
  EXPECT_TRUE(all[0].record.permanent);
  EXPECT_EQ(all[0].record.attached_at, 1000);
  EXPECT_EQ(all[1].record.device, second_device);
  EXPECT_TRUE(all[1].record.read_only);
  EXPECT_FALSE(all[1].record.permanent);
  EXPECT_EQ(all[1].record.attached_at, 2000);

  // No state root at all: nothing attached.
  EnvironmentDouble fresh(scratch_.Join("no-such-root"));
  ASSERT_EQ(attach::ListAttachments(fresh, &all), ERROR_SUCCESS);
  EXPECT_TRUE(all.empty());
}

TEST_F(AttachLogicTest, AStateRootOthersCouldChangeIsRefusedOrClosed) {
  const Image image = NewImage("disk.vhd");
  // Open to everyone: closed to them first.
  ASSERT_EQ(mkdir(env_.state_root().c_str(), 0777), 0);
  ASSERT_EQ(chmod(env_.state_root().c_str(), 0777), 0);
  std::string device;
  ASSERT_EQ(Attach(image, false, true, &device), ERROR_SUCCESS);
  struct stat root;
  ASSERT_EQ(stat(env_.state_root().c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 0777, 0700u);

  // A link in its place, or a file: refused.
  for (const char* kind : {"link", "file"}) {
    EnvironmentDouble planted(scratch_.Join(std::string("planted-") + kind));
    if (std::string(kind) == "link") {
      ASSERT_EQ(symlink(env_.state_root().c_str(), planted.state_root().c_str()), 0);
    } else {
      close(open(planted.state_root().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    const Image other = NewImage(std::string("other-") + kind + ".vhd");
    std::string other_device;
    base::UniqueFd fd(open(other.path.c_str(), O_RDONLY | O_CLOEXEC));
    attach::AttachRequest request;
    request.level_paths = {other.path};
    request.level_fds = {fd.get()};
    request.permanent = true;
    std::unique_ptr<AttachmentLease> lease;
    EXPECT_EQ(attach::Attach(planted, request, &other_device, &lease), ERROR_ACCESS_DENIED) << kind;
    EXPECT_TRUE(planted.launches().empty()) << kind;
  }
}

TEST_F(AttachLogicTest, RequestsWithoutLevelsAreRefused) {
  attach::AttachRequest request;
  std::string device;
  std::unique_ptr<AttachmentLease> lease;
  EXPECT_EQ(attach::Attach(env_, request, &device, &lease), ERROR_INVALID_PARAMETER);
  request.level_paths = {"/a.vhd", "/b.vhd"};
  request.level_fds = {0};
  EXPECT_EQ(attach::Attach(env_, request, &device, &lease), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(env_.launches().empty());
  EXPECT_FALSE(Exists(env_.state_root()));
}

}  // namespace
