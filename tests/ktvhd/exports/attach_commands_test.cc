// attach, detach and is-vhd-device on a real block device. Needs root,
// /dev/fuse and /dev/loop-control; skipped where they are missing.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

std::string WhyAttachingIsImpossible() { return ktvhd_test::AttachLacks(); }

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
    for (const std::string& device : devices_) {
      // Only while it is still ours: a device number is reused at once.
      if (Run({"list"}).out.find(device + "  " + folder_ + "/") != std::string::npos)
        Run({"detach", device});
    }
    CliTest::TearDown();
  }

  // Attaches disk and returns its device, detached again at the end.
  std::string AttachedDevice(const std::string& disk) {
    const ToolRun run = Run({"attach", disk, "--json", "--quiet"});
    const std::string prefix = "\"device\":\"";
    const size_t at = run.out.find(prefix);
    if (run.exit_code != 0 || at == std::string::npos) {
      ADD_FAILURE() << run.out << run.err;
      return "";
    }
    const std::string device = run.out.substr(
        at + prefix.size(), run.out.find('"', at + prefix.size()) - at - prefix.size());
    devices_.push_back(device);
    return device;
  }

  // base.vhd, child.vhd over it.
  void MakeChain() {
    CREATE_BASE("base.vhd");
    const ToolRun child = Run({"create", "child.vhd", "--parent", "base.vhd"});
    ASSERT_EQ(child.exit_code, 0) << child.err;
  }

  ToolRun Attach(const std::vector<std::string>& args) {
    attached_.push_back(args[1]);
    return Run(args);
  }

  std::vector<std::string> attached_;
  std::vector<std::string> devices_;
};

TEST_F(AttachTest, AttachedDiskIsAVirtualDiskDeviceUntilDetached) {
  CREATE_BASE("base.vhd");
  const ToolRun attached = Attach({"attach", "base.vhd", "--json"});
  ASSERT_EQ(attached.exit_code, 0) << attached.out << attached.err;
  const std::string line = LastLine(attached.out);
  const std::string prefix =
      "{\"ok\":true,\"disk\":\"" + Path("base.vhd") + "\",\"read_only\":false,\"device\":\"";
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
  EXPECT_NE(again.err.find("ktvhd attach: cannot attach " + Path("base.vhd") +
                           ": KTVHD_Attach failed with error "),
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
  ASSERT_EQ(attached.exit_code, 0) << attached.out << attached.err;
  EXPECT_EQ(attached.out.rfind("attached " + Path("base.ktl") + " as /dev/loop", 0), 0u)
      << attached.out;
  EXPECT_NE(attached.out.find(" (read-only)\n"), std::string::npos);
  EXPECT_EQ(Run({"detach", "base.ktl"}).exit_code, 0);
}

TEST_F(AttachTest, OperationsOnAnAttachedChainSayWhereItIsAttachedAndHowToDetachIt) {
  MakeChain();
  const std::string device = AttachedDevice("child.vhd");
  ASSERT_FALSE(device.empty());
  const std::string on_child =
      "it is attached as " + device + ": detach it first with \"ktvhd detach " + device + "\"\n";
  const std::string on_base = "it is the parent of " + Path("child.vhd") + ", attached as " +
                              device + ": detach it first with \"ktvhd detach " + device + "\"\n";
  const struct {
    std::vector<std::string> args;
    std::string cause;
    // The engine's commands make no library call.
    std::string error = "failed with error 32 (ERROR_SHARING_VIOLATION): ";
  } cases[] = {
      {{"attach", "child.vhd"}, on_child},
      {{"merge", "child.vhd"}, on_child},
      {{"compact", "child.vhd"}, on_child},
      {{"set-id", "child.vhd"}, on_child},
      {{"set-parent", "child.vhd", "base.vhd"}, on_child},
      {{"attach", "base.vhd"}, on_base},
      {{"compact", "base.vhd"}, on_base},
      {{"set-id", "base.vhd", "--force"}, on_base},
      {{"resize", "child.vhd", "16M"}, on_child, ": error 32 (ERROR_SHARING_VIOLATION): "},
      {{"resize", "base.vhd", "16M", "--force"}, on_base, ": error 32 (ERROR_SHARING_VIOLATION): "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.push_back("--quiet");
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error + c.cause), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one message: " << run.err;
  }
}

TEST_F(AttachTest, ListShowsEachAttachmentAndDetachTakesItsDevice) {
  MakeChain();
  const std::string device = AttachedDevice("child.vhd");
  ASSERT_FALSE(device.empty());
  const ToolRun list = Run({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const std::string line = device + "  " + Path("child.vhd") + "  read-write, permanent, since ";
  const size_t at = list.out.find(line);
  ASSERT_NE(at, std::string::npos) << list.out;
  EXPECT_EQ(list.out.substr(list.out.find('\n', at) + 1, 10 + Path("base.vhd").size()),
            "    over " + Path("base.vhd") + "\n");

  const ToolRun json = Run({"list", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  EXPECT_NE(json.out.find("{\"device\":\"" + device + "\",\"image\":\"" + Path("child.vhd") +
                          "\",\"parents\":[\"" + Path("base.vhd") +
                          "\"],\"read_only\":false,\"permanent\":true,\"attached_at\":\"20"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.out.rfind("{\"ok\":true,\"attachments\":[", 0), 0u) << json.out;

  const ToolRun detached = Run({"detach", device});
  EXPECT_EQ(detached.exit_code, 0) << detached.err;
  EXPECT_EQ(detached.out, "detached " + device + "\n");
  EXPECT_EQ(Run({"list"}).out.find(Path("child.vhd")), std::string::npos);
  EXPECT_NE(Run({"info", "child.vhd"}).out.find("\nattached:           no\n"), std::string::npos);
}

TEST_F(AttachTest, ARenamedImageIsFoundAndDetachedByItsNewName) {
  CREATE_BASE("base.vhd");
  const std::string device = AttachedDevice("base.vhd");
  ASSERT_FALSE(device.empty());
  ASSERT_EQ(rename(Path("base.vhd").c_str(), Path("moved.vhd").c_str()), 0);
  EXPECT_NE(Run({"list"}).out.find(device + "  " + Path("moved.vhd") + "  "), std::string::npos);
  EXPECT_NE(Run({"info", "moved.vhd"}).out.find("\nattached:           yes, as " + device + "\n"),
            std::string::npos);
  const ToolRun detached = Run({"detach", "moved.vhd"});
  EXPECT_EQ(detached.exit_code, 0) << detached.err;
  EXPECT_NE(Run({"info", "moved.vhd"}).out.find("\nattached:           no\n"), std::string::npos);
}

}  // namespace
}  // namespace ktvhd_cli_test
