// attach, detach and is-vhd-device on a real block device. Needs root,
// /dev/fuse and /dev/loop-control; skipped where they are missing.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

std::string WhyAttachingIsImpossible() {
  if (geteuid() != 0) return "attaching needs root";
  for (const char* device : {"/dev/fuse", "/dev/loop-control"}) {
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string(device) + " cannot be opened";
    close(fd);
  }
  return "";
}

class AttachTest : public CliTest {
 protected:
  void SetUp() override {
    const std::string why = WhyAttachingIsImpossible();
    if (!why.empty()) GTEST_SKIP() << why;
    CliTest::SetUp();
  }
  void TearDown() override {
    // Whatever a failed assertion left attached is detached before the
    // folder goes.
    for (const std::string& disk : attached_) Run({"detach", disk});
    CliTest::TearDown();
  }

  ToolRun Attach(const std::vector<std::string>& args) {
    attached_.push_back(args[1]);
    return Run(args);
  }

  std::vector<std::string> attached_;
};

TEST_F(AttachTest, AttachedDiskIsAVirtualDiskDeviceUntilDetached) {
  CREATE_BASE("base.vhd");
  const ToolRun attached = Attach({"attach", "base.vhd", "--json"});
  SKIP_IF_NOT_IMPLEMENTED(attached, "attaching");
  ASSERT_EQ(attached.exit_code, 0) << attached.out << attached.err;
  const std::string line = LastLine(attached.out);
  const std::string prefix = "{\"ok\":true,\"disk\":\"" + Path("base.vhd") + "\",\"read_only\":false,\"device\":\"";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string device = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;

  const std::string info = Run({"info", "base.vhd"}).out;
  EXPECT_NE(info.find("\nattached:           yes, as " + device + "\n"), std::string::npos) << info;
  const ToolRun probe = Run({"is-vhd-device", device, "--disk"});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "yes: " + device + " is backed by a virtual disk\n");

  const ToolRun again = Run({"attach", "base.vhd"});
  EXPECT_EQ(again.exit_code, 1) << "a disk is attached once";
  EXPECT_NE(again.err.find("ktvhd attach: cannot attach " + Path("base.vhd") + ": KTVHD_Attach failed with error "),
            std::string::npos)
      << again.err;

  const ToolRun detached = Run({"detach", "base.vhd"});
  EXPECT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  EXPECT_EQ(detached.out, "detached " + Path("base.vhd") + "\n");
  EXPECT_NE(Run({"info", "base.vhd"}).out.find("\nattached:           no\n"), std::string::npos);
}

TEST_F(AttachTest, ReadOnlyAttachmentThroughALinkName) {
  CREATE_BASE("base.vhd");
  ASSERT_EQ(Run({"link", "base.ktl", "base.vhd"}).exit_code, 0);
  const ToolRun attached = Attach({"attach", "base.ktl", "--read-only", "--no-drive-letter"});
  SKIP_IF_NOT_IMPLEMENTED(attached, "attaching");
  ASSERT_EQ(attached.exit_code, 0) << attached.out << attached.err;
  EXPECT_EQ(attached.out.rfind("attached " + Path("base.ktl") + " as /dev/loop", 0), 0u) << attached.out;
  EXPECT_NE(attached.out.find(" (read-only)\n"), std::string::npos);
  EXPECT_EQ(Run({"detach", "base.ktl"}).exit_code, 0);
}

}  // namespace
}  // namespace ktvhd_cli_test
