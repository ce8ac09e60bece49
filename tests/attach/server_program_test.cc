// The server program runs as root: only a file nobody but root could have
// put in place is run, and exactly the file that was checked.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "attach/attach_client.h"
#include "attach/server_launch.h"
#include "attach/state_dir.h"
#include "base/unique_fd.h"
#include "attach_test/attach_environment.h"
#include "win32/errors.h"

namespace {

using base::UniqueFd;
using attach_test::PathExists;
using attach_test::RunTool;

constexpr uid_t kNobody = 65534;

// A fresh folder in the build tree, whose folders are root's alone (or
// root's and sticky, like /tmp); removed again with everything in it.
class TrustedScratch {
 public:
  TrustedScratch() {
    std::string pattern = std::string(KTVHD_ATTACH_TEST_TRUSTED_DIR) + "/server-program-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~TrustedScratch() {
    if (!path_.empty()) RunTool({"rm", "-rf", path_});
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void CopyServerTo(const std::string& path) {
  ASSERT_EQ(RunTool({"cp", attach_test::ServerPath(), path}), 0);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

void WriteScript(const std::string& path, const std::string& marker) {
  std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\n";
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ktvhd_test::IsRoot())
      GTEST_SKIP() << ktvhd_test::kNeedsRoot << "the checks ask for root's files";
    if (access(attach_test::ServerPath().c_str(), X_OK) != 0)
      GTEST_SKIP() << ktvhd_test::kNeedsTool << "the server program was not built (no libfuse3)";
    ASSERT_FALSE(scratch_.path().empty());
    // The scratch folder itself must be fit to hold a program: looked at
    // directly, not through the check under test.
    std::string which;
    if (!ktvhd_test::RootOwnedPath(scratch_.path(), &which))
      GTEST_SKIP() << ktvhd_test::kNeedsRootOwnedBuild
                   << "the scratch folder is not root's alone at " << which;
  }

  DWORD Open(const std::string& path) {
    base::UniqueFd program;
    DWORD code = attach::OpenServerProgram(path, &program);
    EXPECT_EQ(program.valid(), code == ERROR_SUCCESS) << path;
    return code;
  }

  TrustedScratch scratch_;
};

TEST_F(ServerProgramTest, OnlyARootOwnedFileInRootOnlyFoldersIsOpened) {
  const std::string good = scratch_.Join("good/ktvhd-attachd");
  ASSERT_EQ(mkdir(scratch_.Join("good").c_str(), 0755), 0);
  CopyServerTo(good);
  EXPECT_EQ(Open(good), ERROR_SUCCESS);
  EXPECT_EQ(Open(scratch_.path() + "/./good//ktvhd-attachd"), ERROR_SUCCESS);
  // Like /tmp: others may add names, but not move root's.
  const std::string in_sticky = scratch_.Join("sticky/ktvhd-attachd");
  ASSERT_EQ(mkdir(scratch_.Join("sticky").c_str(), 0755), 0);
  CopyServerTo(in_sticky);
  ASSERT_EQ(chmod(scratch_.Join("sticky").c_str(), 01777), 0);
  EXPECT_EQ(Open(in_sticky), ERROR_SUCCESS);

  struct Case {
    const char* what;
    std::string path;
  };
  // Each case's program is an intact copy; only where it sits or who owns
  // it makes it unfit.
  auto copy_into = [&](const std::string& folder, mode_t mode) {
    EXPECT_EQ(mkdir(scratch_.Join(folder).c_str(), 0755), 0);
    CopyServerTo(scratch_.Join(folder + "/ktvhd-attachd"));
    EXPECT_EQ(chmod(scratch_.Join(folder).c_str(), mode), 0);
    return scratch_.Join(folder + "/ktvhd-attachd");
  };
  const std::string others_write = copy_into("others_write", 0757);
  const std::string group_write = copy_into("group_write", 0775);
  const std::string sticky_nobody = copy_into("sticky_nobody", 01777);
  ASSERT_EQ(chown(scratch_.Join("sticky_nobody").c_str(), kNobody, kNobody), 0);
  const std::string nobody_folder = copy_into("nobody_folder", 0755);
  ASSERT_EQ(chown(scratch_.Join("nobody_folder").c_str(), kNobody, kNobody), 0);
  const std::string nobody_file = copy_into("nobody_file", 0755);
  ASSERT_EQ(chown(nobody_file.c_str(), kNobody, kNobody), 0);
  const std::string writable_file = copy_into("writable_file", 0755);
  ASSERT_EQ(chmod(writable_file.c_str(), 0757), 0);
  const std::string not_executable = copy_into("not_executable", 0755);
  ASSERT_EQ(chmod(not_executable.c_str(), 0644), 0);
  ASSERT_EQ(symlink(good.c_str(), scratch_.Join("linked_file").c_str()), 0);
  ASSERT_EQ(symlink(scratch_.Join("good").c_str(), scratch_.Join("linked_folder").c_str()), 0);
  ASSERT_EQ(mkfifo(scratch_.Join("fifo").c_str(), 0755), 0);

  const Case cases[] = {
      {"folder writable by others", others_write},
      {"folder writable by its group", group_write},
      {"sticky folder of another user", sticky_nobody},
      {"folder owned by another user", nobody_folder},
      {"file owned by another user", nobody_file},
      {"file writable by others", writable_file},
      {"file nobody may run", not_executable},
      {"symbolic link to the program", scratch_.Join("linked_file")},
      {"symbolic link on the way", scratch_.Join("linked_folder/ktvhd-attachd")},
      {"FIFO", scratch_.Join("fifo")},
      {"folder", scratch_.Join("good")},
      {"missing file", scratch_.Join("good/missing")},
      {"relative path", "ktvhd-attachd"},
      {"path through ..", scratch_.Join("good/../good/ktvhd-attachd")},
      {"empty path", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Open(c.path), ERROR_NOT_SUPPORTED) << c.what;
}

// The file checked is the file run: swapping another file into its place
// after the check changes nothing.
TEST_F(ServerProgramTest, TheCheckedFileRunsEvenWhenAnotherTakesItsName) {
  const std::string path = scratch_.Join("ktvhd-attachd");
  const std::string marker = scratch_.Join("intruder-ran");
  CopyServerTo(path);
  base::UniqueFd program;
  ASSERT_EQ(attach::OpenServerProgram(path, &program), ERROR_SUCCESS);
  WriteScript(scratch_.Join("intruder"), marker);
  ASSERT_EQ(rename(scratch_.Join("intruder").c_str(), path.c_str()), 0);

  // Arguments the real server refuses, so that it reports and ends at once.
  base::UniqueFd placeholder(open("/dev/null", O_RDONLY | O_CLOEXEC));
  attach::Launch launch;
  launch.program_fd = program.get();
  launch.options.state_dir = scratch_.path();
  launch.lock_fd = placeholder.get();
  launch.level_fds = {placeholder.get()};
  std::string device;
  EXPECT_EQ(attach::LaunchServer(launch, &device), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(PathExists(marker));
  EXPECT_TRUE(device.empty());
}

class ServerProgramAttachTest : public ServerProgramTest {
 protected:
  void SetUp() override {
    ServerProgramTest::SetUp();
    if (IsSkipped()) return;
    std::string reason = attach_test::AttachUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  // Attaches a raw image permanently with the given server program; detaches
  // again on success.
  DWORD AttachWith(const std::string& server) {
    const std::string image = scratch_.Join("disk.img");
    attach_test::MakeSparseFile(image, 16 << 20);
    base::UniqueFd fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    EXPECT_EQ(fstat(fd.get(), &st), 0);
    attach::AttachRequest request;
    request.level_paths = {image};
    request.level_fds = {fd.get()};
    request.permanent = true;
    request.backend = attach::Backend::kRaw;
    request.server_path = server;
    request.fuse_ring = attach_test::TestUsesFuseRing();
    std::string device;
    std::unique_ptr<attach::AttachmentLease> lease;
    DWORD code = attach::Attach(request, &device, &lease);
    if (code == ERROR_SUCCESS) {
      EXPECT_EQ(attach::Detach(st.st_dev, st.st_ino), ERROR_SUCCESS);
    } else {
      EXPECT_FALSE(PathExists(attach::StateDir::ForImage(st.st_dev, st.st_ino).path()));
    }
    unlink(image.c_str());
    return code;
  }
};

TEST_F(ServerProgramAttachTest, AttachRunsOnlyATrustedServer) {
  ASSERT_EQ(mkdir(scratch_.Join("open").c_str(), 0755), 0);
  CopyServerTo(scratch_.Join("open/ktvhd-attachd"));
  ASSERT_EQ(symlink(attach_test::ServerPath().c_str(), scratch_.Join("link").c_str()), 0);

  EXPECT_EQ(AttachWith(scratch_.Join("open/ktvhd-attachd")), ERROR_SUCCESS);
  ASSERT_EQ(chmod(scratch_.Join("open").c_str(), 0777), 0);
  EXPECT_EQ(AttachWith(scratch_.Join("open/ktvhd-attachd")), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(AttachWith(scratch_.Join("link")), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(AttachWith(attach_test::ServerPath()), ERROR_SUCCESS);
}

// What /proc shows for the process's descriptor fd; empty when none.
std::string DescriptorTarget(pid_t pid, int fd) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST_F(ServerProgramAttachTest, TheServerInheritsOnlyTheDescriptorsOfItsProtocol) {
  const std::string image = scratch_.Join("disk.img");
  attach_test::MakeSparseFile(image, 16 << 20);
  // A descriptor the host forgot to mark close-on-exec.
  const std::string secret = scratch_.Join("host-secret");
  attach_test::MakeSparseFile(secret, 1);
  base::UniqueFd opened(open(secret.c_str(), O_RDONLY));
  // Above every number the protocol places descriptors at.
  base::UniqueFd forgotten(fcntl(opened.get(), F_DUPFD, 200));
  ASSERT_TRUE(forgotten.valid());
  base::UniqueFd fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  attach::AttachRequest request;
  request.level_paths = {image};
  request.level_fds = {fd.get()};
  request.backend = attach::Backend::kRaw;
  request.server_path = attach_test::ServerPath();
  request.fuse_ring = attach_test::TestUsesFuseRing();
  std::string device;
  std::unique_ptr<attach::AttachmentLease> lease;
  ASSERT_EQ(attach::Attach(request, &device, &lease), ERROR_SUCCESS);
  attach::AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(st.st_dev, st.st_ino, &record), ERROR_SUCCESS);
  const attach::StateDir state = attach::StateDir::ForImage(st.st_dev, st.st_ino);

  EXPECT_EQ(DescriptorTarget(record.server_pid, 0), "/dev/null");
  EXPECT_EQ(DescriptorTarget(record.server_pid, 1), state.log_path());
  EXPECT_EQ(DescriptorTarget(record.server_pid, 2), state.log_path());
  EXPECT_EQ(DescriptorTarget(record.server_pid, attach::kFirstLevelFd), image);
  EXPECT_EQ(DescriptorTarget(record.server_pid, attach::kLeaseFd).compare(0, 5, "pipe:"), 0);
  const std::string folder = "/proc/" + std::to_string(record.server_pid) + "/fd";
  std::string listing;
  ASSERT_EQ(RunTool({"ls", "-l", folder}, "", &listing), 0);
  EXPECT_EQ(listing.find(secret), std::string::npos) << listing;
  lease.reset();
}

}  // namespace
