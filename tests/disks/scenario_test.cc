// A host that loads the built libKTVHD with dlopen, reaches the disk exports
// by their undecorated names, and drives a whole scenario over real files
// and the real virtual disk service: a base disk, a differencing child made
// through a text link, its parent path read and rewritten, identifiers read,
// set and converted, merge and compaction; and, where this machine can
// attach disks, an attachment from start to detach. After every export it
// checks the result, the last-error value, the lines written and that no
// file descriptor was left open.
//
// The host links libKTVHD as well, for the boundary string class only: its
// members are the one part of the library a host calls by C++ name.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ktvhd.h"
#include "ktvhd_platform.h"
#include "test_support.h"
#include "attach_test/attach_environment.h"

namespace disks_test {
namespace {

struct Library {
  void* module = nullptr;
  decltype(&KTVHD_Create) create = nullptr;
  decltype(&KTVHD_Attach) attach = nullptr;
  decltype(&KTVHD_Detach) detach = nullptr;
  decltype(&KTVHD_Online) online = nullptr;
  decltype(&KTVHD_GetPhysicalPath) getPhysicalPath = nullptr;
  decltype(&KTVHD_IsVHDDevice) isVHDDevice = nullptr;
  decltype(&KTVHD_Merge) merge = nullptr;
  decltype(&KTVHD_Compact) compact = nullptr;
  decltype(&KTVHD_GetParentPath) getParentPath = nullptr;
  decltype(&KTVHD_SetParentPath) setParentPath = nullptr;
  decltype(&KTVHD_GetParentGUID) getParentGUID = nullptr;
  decltype(&KTVHD_GetGUID) getGUID = nullptr;
  decltype(&KTVHD_SetGUID) setGUID = nullptr;
  decltype(&KTVHD_GUID2CString) guid2CString = nullptr;
  decltype(&KTVHD_CString2GUID) cString2Guid = nullptr;
  decltype(&MakeLink) makeLink = nullptr;
};

template <typename Function>
void Resolve(void* module, const char* name, Function* slot) {
  *slot = reinterpret_cast<Function>(dlsym(module, name));
  ASSERT_NE(*slot, nullptr) << name << " is not exported: " << dlerror();
}

// What one export call did, as the host sees it.
struct Outcome {
  int32_t result;
  DWORD lastError;
  std::string standardOutput;
  std::vector<std::u16string> debugLines;
};

// Runs one export with the outputs captured, and fails the test if the call
// left a file descriptor open (or closed one it did not open).
template <typename Call>
Outcome RunExport(const char* step, Call call) {
  OutputCapture capture;
  const auto before = OpenFileDescriptors();
  SetLastError(0x5CE9);
  Outcome outcome;
  outcome.result = call();
  outcome.lastError = GetLastError();
  const auto after = OpenFileDescriptors();
  outcome.standardOutput = capture.Finish();
  outcome.debugLines = capture.debugLines();
  EXPECT_EQ(after, before) << step << " changed the open file descriptors";
  return outcome;
}

void ExpectOutcome(const Outcome& outcome, int32_t result,
                   const std::vector<std::u16string>& lines) {
  EXPECT_EQ(outcome.result, result);
  EXPECT_EQ(outcome.standardOutput, AsStandardOutput(lines));
  EXPECT_EQ(outcome.debugLines, lines);
}

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

std::u16string Text(const CStringW& text) { return std::u16string(text.GetString()); }

// The footer a VHD keeps in its last 512 bytes (big-endian fields).
struct Footer {
  std::string cookie;
  uint64_t currentSize = 0;
  uint32_t diskType = 0;
};

Footer ReadFooter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(-512, std::ios::end);
  unsigned char bytes[512] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  Footer footer;
  footer.cookie.assign(reinterpret_cast<char*>(bytes), 8);
  for (int i = 0; i < 8; ++i) footer.currentSize = footer.currentSize << 8 | bytes[48 + i];
  for (int i = 0; i < 4; ++i) footer.diskType = footer.diskType << 8 | bytes[60 + i];
  return footer;
}

constexpr DWORD kNotDifferencing = 0xC03A001B;
constexpr uint32_t kDynamicDisk = 3;
constexpr uint32_t kDifferencingDisk = 4;

using attach_test::AttachUnavailableReason;

class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.module = dlopen(KTVHD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_.module, nullptr) << dlerror();
    Resolve(lib_.module, "KTVHD_Create", &lib_.create);
    Resolve(lib_.module, "KTVHD_Attach", &lib_.attach);
    Resolve(lib_.module, "KTVHD_Detach", &lib_.detach);
    Resolve(lib_.module, "KTVHD_Online", &lib_.online);
    Resolve(lib_.module, "KTVHD_GetPhysicalPath", &lib_.getPhysicalPath);
    Resolve(lib_.module, "KTVHD_IsVHDDevice", &lib_.isVHDDevice);
    Resolve(lib_.module, "KTVHD_Merge", &lib_.merge);
    Resolve(lib_.module, "KTVHD_Compact", &lib_.compact);
    Resolve(lib_.module, "KTVHD_GetParentPath", &lib_.getParentPath);
    Resolve(lib_.module, "KTVHD_SetParentPath", &lib_.setParentPath);
    Resolve(lib_.module, "KTVHD_GetParentGUID", &lib_.getParentGUID);
    Resolve(lib_.module, "KTVHD_GetGUID", &lib_.getGUID);
    Resolve(lib_.module, "KTVHD_SetGUID", &lib_.setGUID);
    Resolve(lib_.module, "KTVHD_GUID2CString", &lib_.guid2CString);
    Resolve(lib_.module, "KTVHD_CString2GUID", &lib_.cString2Guid);
    Resolve(lib_.module, "MakeLink", &lib_.makeLink);
    // The debugger channel of the platform may hold a connection to the
    // system log for the rest of the process once it is first used; open it
    // now so that it is not taken for a descriptor an export left open.
    OutputDebugStringW(KT_TEXT("scenario host: start"));
  }

  void TearDown() override {
    if (lib_.module != nullptr) dlclose(lib_.module);
  }

  Library lib_;
  ScratchDir dir_;
};

TEST_F(ScenarioTest, BaseAndChildThroughALinkFromCreationToCompaction) {
  const std::u16string base = dir_.Wide("base.vhd");
  const std::u16string baseLink = dir_.Wide("base.ktl");
  const std::u16string child = dir_.Wide("child.vhd");
  const std::u16string moved = dir_.Wide("moved.vhd");

  // A dynamic base disk of 64 MiB.
  ExpectOutcome(RunExport("create base", [&] { return lib_.create(nullptr, base.c_str(), 64); }), 1,
                {});
  const Footer baseFooter = ReadFooter(dir_.Join("base.vhd"));
  EXPECT_EQ(baseFooter.cookie, "conectix");
  EXPECT_EQ(baseFooter.currentSize, 64u * 1048576u);
  EXPECT_EQ(baseFooter.diskType, kDynamicDisk);

  // A differencing child whose parent is named through a relative text link.
  ExpectOutcome(
      RunExport("make link", [&] { return lib_.makeLink(baseLink.c_str(), u"base.vhd", 0); }), 1,
      {});
  ExpectOutcome(RunExport("create child",
                          [&] { return lib_.create(baseLink.c_str(), child.c_str(), 20480); }),
                1, {});
  const Footer childFooter = ReadFooter(dir_.Join("child.vhd"));
  EXPECT_EQ(childFooter.cookie, "conectix");
  EXPECT_EQ(childFooter.currentSize, 64u * 1048576u);  // the parent's size, not 20480 MB
  EXPECT_EQ(childFooter.diskType, kDifferencingDisk);

  CStringW parent(u"stale");
  Outcome outcome =
      RunExport("parent of child", [&] { return lib_.getParentPath(child.c_str(), parent); });
  ExpectOutcome(outcome, 1, {});
  EXPECT_EQ(outcome.lastError, 0u);
  EXPECT_EQ(Text(parent), base);

  parent = u"stale";
  outcome = RunExport("parent of base", [&] { return lib_.getParentPath(base.c_str(), parent); });
  ExpectOutcome(outcome, 0, {u"[KT-VHD]" + base + u" is the Base of the Chain, No Parent!"});
  EXPECT_EQ(outcome.lastError, kNotDifferencing);
  EXPECT_TRUE(parent.IsEmpty());

  // Identifiers: the child records its parent's.
  GUID baseId = {}, childId = {}, recordedParentId = {};
  ExpectOutcome(RunExport("id of base", [&] { return lib_.getGUID(base.c_str(), &baseId); }), 1,
                {});
  ExpectOutcome(RunExport("id of child", [&] { return lib_.getGUID(child.c_str(), &childId); }), 1,
                {});
  ExpectOutcome(RunExport("parent id of child",
                          [&] { return lib_.getParentGUID(child.c_str(), &recordedParentId); }),
                1, {});
  EXPECT_TRUE(SameGuid(recordedParentId, baseId));
  EXPECT_FALSE(SameGuid(childId, baseId));
  EXPECT_FALSE(SameGuid(baseId, GUID{}));

  GUID untouched = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  GUID probe = untouched;
  ExpectOutcome(
      RunExport("parent id of base", [&] { return lib_.getParentGUID(base.c_str(), &probe); }), 0,
      {u"[KT-VHD]GetVirtualDiskInformation(" + base + u") error(3225026587)"});
  EXPECT_TRUE(SameGuid(probe, untouched));

  // Text form and back.
  CStringW text;
  ExpectOutcome(RunExport("id to text", [&] { return lib_.guid2CString(&baseId, text); }), 1, {});
  EXPECT_EQ(text.GetLength(), 36);
  for (int i = 0; i < text.GetLength(); ++i)
    EXPECT_FALSE(text.GetAt(i) >= u'a' && text.GetAt(i) <= u'z');
  GUID parsed = {};
  ExpectOutcome(RunExport("text to id", [&] { return lib_.cString2Guid(text, &parsed); }), 1, {});
  EXPECT_TRUE(SameGuid(parsed, baseId));
  text.MakeLower();
  parsed = GUID{};
  ExpectOutcome(
      RunExport("lower-case text to id", [&] { return lib_.cString2Guid(text, &parsed); }), 1, {});
  EXPECT_TRUE(SameGuid(parsed, baseId));
  const CStringW braced((u"{" + Text(text) + u"}").c_str());
  ExpectOutcome(RunExport("braced text to id", [&] { return lib_.cString2Guid(braced, &parsed); }),
                0, {});

  // The child's own identifier is rewritten and reads back byte for byte;
  // what it records of its parent stays.
  const GUID newId = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  ExpectOutcome(RunExport("set id of child", [&] { return lib_.setGUID(child.c_str(), &newId); }),
                1, {});
  GUID readBack = {};
  ExpectOutcome(
      RunExport("id of child again", [&] { return lib_.getGUID(child.c_str(), &readBack); }), 1,
      {});
  EXPECT_TRUE(SameGuid(readBack, newId));
  ExpectOutcome(RunExport("parent id of child again",
                          [&] { return lib_.getParentGUID(child.c_str(), &recordedParentId); }),
                1, {});
  EXPECT_TRUE(SameGuid(recordedParentId, baseId));

  // The parent moves: the child, opened without its parents, still tells
  // where the parent was; then it is pointed at the new place.
  std::filesystem::rename(dir_.Join("base.vhd"), dir_.Join("moved.vhd"));
  parent = u"stale";
  outcome = RunExport("parent of child after the move",
                      [&] { return lib_.getParentPath(child.c_str(), parent); });
  ExpectOutcome(outcome, 1, {});
  EXPECT_EQ(outcome.lastError, 0u);
  EXPECT_EQ(Text(parent), base);
  const CStringW movedPath(moved.c_str());
  ExpectOutcome(RunExport("point child at the moved parent",
                          [&] { return lib_.setParentPath(child.c_str(), movedPath); }),
                1, {});
  parent = u"stale";
  outcome = RunExport("parent of child after repointing",
                      [&] { return lib_.getParentPath(child.c_str(), parent); });
  ExpectOutcome(outcome, 1, {});
  EXPECT_EQ(outcome.lastError, 0u);
  EXPECT_EQ(Text(parent), moved);

  // Not attached: no device path, and no line for that.
  ExpectOutcome(RunExport("online", [&] { return lib_.online(child.c_str()); }), 0, {});

  // Merge the child into its parent, then compact the parent. The
  // compaction's own read-only attachment is reported when this machine
  // cannot attach (then the compaction goes on without it).
  ExpectOutcome(RunExport("merge", [&] { return lib_.merge(child.c_str(), 1); }), 1, {});
  outcome = RunExport("compact", [&] { return lib_.compact(moved.c_str()); });
  EXPECT_EQ(outcome.result, 1);
  if (AttachUnavailableReason().empty()) {
    ExpectOutcome(outcome, 1, {});
  } else {
    ASSERT_EQ(outcome.debugLines.size(), 1u);
    EXPECT_EQ(outcome.debugLines[0].rfind(u"[KT-VHD]AttachVirtualDisk(" + moved + u") error(", 0),
              0u);
    EXPECT_EQ(outcome.standardOutput, AsStandardOutput(outcome.debugLines));
  }

  // A new identifier for the parent reads back byte for byte.
  ExpectOutcome(RunExport("set id of parent", [&] { return lib_.setGUID(moved.c_str(), &newId); }),
                1, {});
  readBack = GUID{};
  ExpectOutcome(
      RunExport("id of parent again", [&] { return lib_.getGUID(moved.c_str(), &readBack); }), 1,
      {});
  EXPECT_TRUE(SameGuid(readBack, newId));
}

// Detaches on the way out, so a failed assertion leaves nothing attached.
class DetachOnExit {
 public:
  DetachOnExit(const Library& lib, const std::u16string& path) : lib_(lib), path_(path) {}
  ~DetachOnExit() {
    if (armed_) {
      OutputCapture quiet;
      lib_.detach(path_.c_str());
    }
  }
  void Disarm() { armed_ = false; }

 private:
  const Library& lib_;
  std::u16string path_;
  bool armed_ = true;
};

TEST_F(ScenarioTest, AttachedDiskIsOnlineWithADevicePathUntilDetached) {
  const std::string unavailable = AttachUnavailableReason();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;

  const std::u16string disk = dir_.Wide("attached.vhd");
  const std::u16string link = dir_.Wide("attached.ktl");
  ASSERT_EQ(lib_.create(nullptr, disk.c_str(), 16), 1);
  ASSERT_EQ(lib_.makeLink(link.c_str(), u"attached.vhd", 0), 1);

  // Attached through its link, without a drive letter; permanent, so it
  // outlives the call.
  Outcome outcome = RunExport("attach", [&] { return lib_.attach(link.c_str(), 0, 1); });
  DetachOnExit detachOnExit(lib_, disk);
  ExpectOutcome(outcome, 1, {});
  ExpectOutcome(RunExport("online", [&] { return lib_.online(disk.c_str()); }), 1, {});

  CStringW device(u"stale");
  ExpectOutcome(
      RunExport("device path", [&] { return lib_.getPhysicalPath(link.c_str(), device); }), 1, {});
  const std::u16string devicePath = Text(device);
  EXPECT_EQ(devicePath.rfind(u"/dev/", 0), 0u) << Utf8(devicePath);
  EXPECT_EQ(static_cast<size_t>(device.GetLength()), devicePath.size());
  outcome = RunExport("probe the device", [&] { return lib_.isVHDDevice(devicePath.c_str(), 1); });
  ExpectOutcome(outcome, 1, {});

  // While attached for writing the disk cannot be opened again to attach
  // it a second time; the failed open's code is the last-error value.
  outcome = RunExport("attach again", [&] { return lib_.attach(disk.c_str(), 1, 1); });
  ExpectOutcome(outcome, 0,
                {u"[KT-VHD]OpenVirtualDisk(" + disk + u") error(32)",
                 u"[KT-VHD]_KTVHD_Open(" + disk + u") error"});
  EXPECT_EQ(outcome.lastError, ERROR_SHARING_VIOLATION);

  ExpectOutcome(RunExport("detach", [&] { return lib_.detach(link.c_str()); }), 1, {});
  detachOnExit.Disarm();
  ExpectOutcome(RunExport("online after detach", [&] { return lib_.online(disk.c_str()); }), 0, {});
  device = u"stale";
  ExpectOutcome(RunExport("device path after detach",
                          [&] { return lib_.getPhysicalPath(disk.c_str(), device); }),
                0, {u"[KT-VHD]GetVirtualDiskPhysicalPath(" + disk + u") error(55)"});
  EXPECT_TRUE(device.IsEmpty());
}

// A link whose target does not exist: the service names the target, the
// export names the link, and the code stays the last-error value.
TEST_F(ScenarioTest, OpeningAMissingDiskThroughALinkWritesTwoLines) {
  const std::u16string link = dir_.Wide("missing.ktl");
  const std::u16string target = dir_.Wide("missing.vhd");
  ASSERT_EQ(lib_.makeLink(link.c_str(), u"missing.vhd", 0), 1);
  GUID id = {};
  const Outcome outcome =
      RunExport("id of a missing disk", [&] { return lib_.getGUID(link.c_str(), &id); });
  ExpectOutcome(outcome, 0,
                {u"[KT-VHD]OpenVirtualDisk(" + target + u") error(2)",
                 u"[KT-VHD]_KTVHD_Open(" + link + u") error"});
  EXPECT_EQ(outcome.lastError, ERROR_FILE_NOT_FOUND);
}

// Lines of calls on several threads may interleave, but each stays whole.
TEST_F(ScenarioTest, ConcurrentFailuresWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::set<std::u16string> expected;
  for (int t = 0; t < kThreads; ++t) {
    const std::u16string path = dir_.Wide("missing-" + std::to_string(t) + ".vhd");
    expected.insert(u"[KT-VHD]OpenVirtualDisk(" + path + u") error(2)");
    expected.insert(u"[KT-VHD]_KTVHD_Open(" + path + u") error");
  }
  OutputCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::u16string path = dir_.Wide("missing-" + std::to_string(t) + ".vhd");
      for (int i = 0; i < kCallsPerThread; ++i) {
        GUID id = {};
        lib_.getGUID(path.c_str(), &id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string written = capture.Finish();

  std::set<std::string> expectedOutput;
  for (const auto& line : expected) expectedOutput.insert(Utf8(line));
  size_t lines = 0;
  size_t start = 0;
  for (size_t end; (end = written.find('\n', start)) != std::string::npos;
       start = end + 1, ++lines) {
    EXPECT_EQ(expectedOutput.count(written.substr(start, end - start)), 1u)
        << written.substr(start, end - start);
  }
  EXPECT_EQ(start, written.size()) << "the output ends inside a line";
  EXPECT_EQ(lines, 2u * kThreads * kCallsPerThread);
  ASSERT_EQ(capture.debugLines().size(), 2u * kThreads * kCallsPerThread);
  for (const auto& line : capture.debugLines()) EXPECT_EQ(expected.count(line), 1u) << Utf8(line);
}

TEST_F(ScenarioTest, CreatingOverAnExistingFileFailsWithItsCode) {
  const std::u16string path = dir_.Wide("taken.vhd");
  std::ofstream(dir_.Join("taken.vhd")) << "not a disk";
  const Outcome outcome =
      RunExport("create over a file", [&] { return lib_.create(nullptr, path.c_str(), 16); });
  ExpectOutcome(
      outcome, 0,
      {u"[KT-VHD]CreateVirtualDisk(" + path + u") with size(16MB) and parent() error(80)"});
  EXPECT_EQ(outcome.lastError, ERROR_FILE_EXISTS);
  EXPECT_EQ(std::filesystem::file_size(dir_.Join("taken.vhd")), 10u);
}

TEST_F(ScenarioTest, AFileThatIsNotOnAVirtualDiskIsNotAVhdDevice) {
  std::ofstream(dir_.Join("plain")) << "data";
  const std::u16string path = dir_.Wide("plain");
  const Outcome outcome = RunExport("probe", [&] { return lib_.isVHDDevice(path.c_str(), 0); });
  ExpectOutcome(outcome, 0, {});
  EXPECT_EQ(outcome.lastError, 0xC03A0015u);
}

}  // namespace
}  // namespace disks_test
