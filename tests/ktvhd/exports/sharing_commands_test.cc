// Commands on a disk another program holds: the tool's own processes and
// qemu's tools keep off the files of a disk attached for writing, and the
// tool keeps off a disk qemu writes. Attaching needs root, /dev/fuse and
// /dev/loop-control; qemu-io is optional. Skipped where they are missing.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "ktvhd_test/left_out.h"

namespace ktvhd_cli_test {
namespace {

std::string WhyAttachingIsImpossible() { return ktvhd_test::AttachLacks(); }

bool HaveQemuIo() { return ktvhd_test::HaveTool("qemu-io"); }

// qemu-io's exit status and everything it printed.
int RunQemuIo(const std::string& arguments, std::string* output) {
  FILE* pipe = popen(("qemu-io " + arguments + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharingCommandsTest : public CliTest {
 protected:
  void SetUp() override {
    const std::string why = WhyAttachingIsImpossible();
    if (!why.empty()) GTEST_SKIP() << why;
    CliTest::SetUp();
  }
  void TearDown() override {
    if (attached_) Run({"detach", "child.vhd"});
    CliTest::TearDown();
  }
  bool attached_ = false;
};

TEST_F(SharingCommandsTest, NothingIsWrittenOverADiskAttachedForWritingNorOverItsParent) {
  CREATE_BASE("base.vhd");
  ASSERT_EQ(Run({"create", "child.vhd", "--parent", "base.vhd"}).exit_code, 0);
  const std::string child = ReadBytes(Path("child.vhd"));
  const std::string parent = ReadBytes(Path("base.vhd"));
  const ToolRun attached = Run({"attach", "child.vhd"});
  ASSERT_EQ(attached.exit_code, 0) << attached.out << attached.err;
  attached_ = true;

  for (const char* disk : {"child.vhd", "base.vhd"}) {
    SCOPED_TRACE(disk);
    const ToolRun link = Run({"link", disk, "x"});
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_NE(link.err.find("ERROR_SHARING_VIOLATION"), std::string::npos) << link.err;
    const ToolRun repair = Run({"repair", disk});
    EXPECT_EQ(repair.exit_code, 1);
    EXPECT_NE(repair.err.find("ERROR_SHARING_VIOLATION"), std::string::npos) << repair.err;
    EXPECT_NE(access((Path(disk) + ".repair-undo").c_str(), F_OK), 0) << "no undo file";
  }
  if (!HaveQemuIo()) {
    KTVHD_LEFT_OUT(ktvhd_test::kNeedsTool << "qemu-io is not installed: its writes were not tried");
  } else {
    for (const char* disk : {"child.vhd", "base.vhd"}) {
      SCOPED_TRACE(disk);
      std::string output;
      EXPECT_NE(RunQemuIo("-f vpc -c 'write -P 0x5a 0 4096' " + Path(disk), &output), 0);
      EXPECT_NE(output.find("Failed to get \"write\" lock"), std::string::npos) << output;
    }
  }
  EXPECT_TRUE(ReadBytes(Path("child.vhd")) == child) << "the attached disk changed";
  EXPECT_TRUE(ReadBytes(Path("base.vhd")) == parent) << "its parent changed";

  const ToolRun detached = Run({"detach", "child.vhd"});
  EXPECT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  attached_ = detached.exit_code != 0;
}

TEST_F(SharingCommandsTest, ADiskQemuWritesIsNeitherAttachedNorChanged) {
  if (!HaveQemuIo()) GTEST_SKIP() << ktvhd_test::kNeedsTool << "qemu-io is not installed";
  CREATE_BASE("child.vhd");
  const std::string before = ReadBytes(Path("child.vhd"));
  // qemu-io keeps the image open for writing until its input ends.
  FILE* qemu = popen(("qemu-io -f vpc " + Path("child.vhd") + " >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(qemu, nullptr);
  // Its lock on byte 101 ("write" held) says the image is open.
  bool open_for_writing = false;
  // qemu-io starts slowly on a loaded machine: up to a minute.
  for (int i = 0; i < 6000 && !open_for_writing; ++i) {
    const int fd = open(Path("child.vhd").c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 101;
    probe.l_len = 1;
    open_for_writing = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (fd >= 0) close(fd);
    if (!open_for_writing) usleep(10000);
  }
  EXPECT_TRUE(open_for_writing);
  const ToolRun attach = Run({"attach", "child.vhd"});
  attached_ = attach.exit_code == 0;
  EXPECT_EQ(attach.exit_code, 1);
  EXPECT_NE(attach.err.find("ERROR_SHARING_VIOLATION"), std::string::npos) << attach.err;
  const ToolRun set_id = Run({"set-id", "child.vhd"});
  EXPECT_EQ(set_id.exit_code, 1);
  EXPECT_NE(set_id.err.find("ERROR_SHARING_VIOLATION"), std::string::npos) << set_id.err;
  pclose(qemu);
  EXPECT_TRUE(ReadBytes(Path("child.vhd")) == before);
}

}  // namespace
}  // namespace ktvhd_cli_test
