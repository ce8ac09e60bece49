// The main job: "ktvhd demo" in a folder of the test's.
#include <dirent.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

const char* const kStepTitles[] = {
    "1. Create a base disk",
    "2. Write a text link to it",
    "3. Create a differencing child through the link",
    "4. Show the base disk",
    "5. Show the child",
    "6. Attach the child, write to it, detach it",
    "7. Merge the child into the base",
    "8. Compact the base",
    "9. Read the base back after the merge",
};

TEST_F(CliTest, DemoWalksThroughEveryStepAndLeavesItsFiles) {
  const ToolRun run = Run({"demo", "tour"});
  const std::string out = run.out;
  for (const char* title : kStepTitles)
    EXPECT_NE(out.find(std::string("\n") + title), std::string::npos) << title;
  EXPECT_EQ(out.rfind("ktvhd demo: a tour of the KTVHD library in " + Path("tour") + "\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("The files are in " + Path("tour") +
                     ".\nThe tool is " KTVHD_TOOL_PATH ".\nTry next: \"ktvhd info " +
                     Path("tour/base.vhd") + "\""),
            std::string::npos)
      << out;
  EXPECT_TRUE(Exists(Path("tour/base.vhd"))) << run.out << run.err;
  EXPECT_EQ(ReadBytes(Path("tour/base.ktl")), Utf16Le(u"base.vhd"));
  EXPECT_TRUE(Exists(Path("tour/child.vhd")));
  EXPECT_NE(out.find("base.ktl holds the relative text \"base.vhd\""), std::string::npos);
  EXPECT_NE(out.find("   parent:             " + Path("tour/base.vhd")), std::string::npos) << out;
  // Each failed step is named on standard error, and only then is the exit
  // status 1.
  const bool failed = out.find("   failed: ") != std::string::npos;
  EXPECT_EQ(run.exit_code, failed ? 1 : 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("ktvhd demo: step \"") != std::string::npos, failed) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// With an attachment the demo writes a pattern through the device; after the
// merge the base must hold it. qemu-img, an independent reader, checks.
TEST_F(CliTest, DemoMergesWhatItWroteThroughTheDeviceIntoTheBase) {
  // Asked of the machine, not of the demo: where it can attach, a demo that
  // did not write through the device fails this test.
  const std::string lacks = ktvhd_test::AttachLacks();
  if (!lacks.empty()) GTEST_SKIP() << lacks;
  if (!ktvhd_test::HaveTool("qemu-img"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "qemu-img is not installed";
  const ToolRun run = Run({"demo", "tour"});
  ASSERT_NE(run.out.find("   wrote 1 MiB of data at offset 0 and 2 MiB of zeros at offset 4 MiB"),
            std::string::npos)
      << run.out << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string command =
      "qemu-img convert -f vpc -O raw '" + Path("tour/base.vhd") + "' '" + Path("base.raw") + "'";
  ASSERT_EQ(system(command.c_str()), 0) << command;
  const std::string raw = ReadBytes(Path("base.raw"));
  ASSERT_EQ(raw.size(), 64u << 20);
  const std::string pattern = "KTVHD demo data. ";
  std::string expected;
  while (expected.size() < (1u << 20)) expected += pattern;
  expected.resize(1u << 20);
  EXPECT_TRUE(raw.compare(0, expected.size(), expected) == 0);
  EXPECT_EQ(raw.substr(4u << 20, 2u << 20), std::string(2u << 20, '\0'));
  EXPECT_NE(run.out.find("8. Compact the base (KTVHD_Compact)\n   base.vhd went from "),
            std::string::npos)
      << run.out;
  // The demo itself reads the data back, through a read-only attachment.
  EXPECT_NE(run.out.find("9. Read the base back after the merge (KTVHD_Attach read-only, "
                         "KTVHD_Detach)\n   attached "
                         "base.vhd read-only as /dev/loop"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" and read it: the 1 MiB of data written to the child is at offset 0 and "
                         "the zeros at 4 MiB; "
                         "nothing was lost\n"),
            std::string::npos)
      << run.out;
}

TEST_F(CliTest, DemoSaysWhyItSkipsAttachingWithoutRoot) {
  ToolOptions options;
  if (geteuid() == 0) {
    // As root, the demo is run as "nobody" in a folder nobody may write.
    if (access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << ktvhd_test::kNeedsTool << "running as root and /usr/bin/setpriv is missing";
    options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  }
  const ToolRun run = Run({"demo", "tour"}, options);
  EXPECT_NE(run.out.find("6. Attach the child, write to it, detach it"), std::string::npos)
      << run.out << run.err;
  EXPECT_NE(run.out.find("   skipped: attaching a disk as a block device needs root\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("7. Merge the child into the base (KTVHD_Merge)\n   base.vhd "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("9. Read the base back after the merge (KTVHD_Attach read-only, "
                         "KTVHD_Detach)\n   skipped: "
                         "no data was written through a device to read back\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(", 2 skipped."), std::string::npos) << run.out;
}

TEST_F(CliTest, DemoWithoutAFolderMakesANewTemporaryOne) {
  ToolOptions options;
  options.environment = {{"TMPDIR", folder_}};
  const ToolRun run = Run({"demo", "--json"}, options);
  DIR* dir = opendir(folder_.c_str());
  ASSERT_NE(dir, nullptr);
  std::string made;
  while (dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).rfind("ktvhd-demo-", 0) == 0) made = entry->d_name;
  }
  closedir(dir);
  ASSERT_FALSE(made.empty()) << run.out << run.err;
  EXPECT_TRUE(Exists(Path(made + "/base.vhd")));
  const std::string line = LastLine(run.out);
  EXPECT_EQ(
      line.rfind(std::string(run.exit_code == 0 ? "{\"ok\":true" : "{\"ok\":false") +
                     ",\"folder\":\"" + Path(made) +
                     "\",\"steps\":[{\"step\":\"Create a base disk (KTVHD_Create)\",\"status\":\"",
                 0),
      0u)
      << line;
  size_t steps = 0;
  for (size_t at = line.find("{\"step\":"); at != std::string::npos;
       at = line.find("{\"step\":", at + 1))
    ++steps;
  EXPECT_EQ(steps, 9u);
}

TEST_F(CliTest, DemoStopsCleanlyWhenItsFilesExistAlready) {
  const ToolRun first = Run({"demo", "tour"});
  ASSERT_TRUE(Exists(Path("tour/base.vhd"))) << first.out << first.err;
  const ToolRun second = Run({"demo", "tour"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(
      second.err.find(
          "ktvhd demo: step \"Create a base disk (KTVHD_Create)\" failed: cannot create the disk " +
          Path("tour/base.vhd") + ": KTVHD_Create failed with error 80 (ERROR_FILE_EXISTS)"),
      std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("   skipped: there is no base disk\n"), std::string::npos);
}

TEST_F(CliTest, DemoRefusesAFolderItCannotMake) {
  WriteBytes(Path("occupied"), "a file, not a folder");
  const ToolRun run = Run({"demo", "occupied"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ktvhd demo: cannot create the folder " + Path("occupied")),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace ktvhd_cli_test
