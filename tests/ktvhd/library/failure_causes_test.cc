// Failures that name their real cause and the next step, and info on a
// chain that cannot be opened: exit status 1 and which level breaks it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

void PutBigEndian(std::string* bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  }
}

// A fixed VHD: size bytes of zeros and the 512-byte footer (cookie, features
// 2, version 1.0, no data offset, current and original size, geometry, type
// 2, checksum, identifier).
std::string FixedDisk(uint64_t size) {
  std::string footer(512, '\0');
  footer.replace(0, 8, "conectix");
  PutBigEndian(&footer, 8, 2, 4);
  PutBigEndian(&footer, 12, 0x00010000, 4);
  PutBigEndian(&footer, 16, UINT64_MAX, 8);
  PutBigEndian(&footer, 40, size, 8);
  PutBigEndian(&footer, 48, size, 8);
  const uint64_t sectors = size / 512;  // 3 MiB: 6144 = 96 cylinders x 4 heads x 16 sectors
  PutBigEndian(&footer, 56, sectors / (4 * 16), 2);
  PutBigEndian(&footer, 58, 4, 1);
  PutBigEndian(&footer, 59, 16, 1);
  PutBigEndian(&footer, 60, 2, 4);
  for (size_t i = 68; i < 84; ++i) footer[i] = static_cast<char>(i * 7 + 1);
  uint32_t sum = 0;
  for (unsigned char c : footer) sum += c;
  PutBigEndian(&footer, 64, ~sum, 4);
  return std::string(size, '\0') + footer;
}

class CauseTest : public CliTest {
 protected:
  // base.vhd, child.vhd over it.
  void MakeChain() {
    CREATE_BASE("base.vhd");
    const ToolRun child = Run({"create", "child.vhd", "--parent", "base.vhd"});
    ASSERT_EQ(child.exit_code, 0) << child.err;
  }

  // level1.vhd to level<levels-1>.vhd, each over the one before, on a
  // level0.vhd made by the caller. Returns the first level whose creation
  // was refused, with its message in *refusal, or `levels` when all were
  // made.
  int MakeLevels(int levels, std::string* refusal) {
    for (int level = 1; level < levels; ++level) {
      const ToolRun run = Run({"create", "level" + std::to_string(level) + ".vhd", "--parent",
                               "level" + std::to_string(level - 1) + ".vhd", "--quiet"});
      if (run.exit_code != 0) {
        *refusal = run.err;
        return level;
      }
    }
    return levels;
  }

  // The one message a failure prints (the library's lines are hidden).
  std::string Message(const std::vector<std::string>& args, int expected_exit = 1) {
    std::vector<std::string> quiet = args;
    quiet.push_back("--quiet");
    const ToolRun run = Run(quiet);
    EXPECT_EQ(run.exit_code, expected_exit) << run.out << run.err;
    return run.err;
  }
};

#define MAKE_CHAIN()                      \
  do {                                    \
    ASSERT_NO_FATAL_FAILURE(MakeChain()); \
    if (IsSkipped()) return;              \
  } while (0)

// Set up, run these arguments, expect this exact message: each "@name" in
// the message stands for that file's path in the test's folder.
struct ExactCause {
  const char* name;
  enum Setup { kBase, kChain, kFixedDisk, kChainAndRawImage } setup;
  std::vector<std::string> args;
  std::string message;
};

// Names the cases in test output.
void PrintTo(const ExactCause& cause, std::ostream* out) { *out << cause.name; }

class ExactCauseTest : public CauseTest, public ::testing::WithParamInterface<ExactCause> {
 protected:
  void Prepare(ExactCause::Setup setup) {
    switch (setup) {
      case ExactCause::kBase:
        CreateBase("base.vhd");
        break;
      case ExactCause::kChain:
        MakeChain();
        break;
      case ExactCause::kFixedDisk: {
        WriteBytes(Path("fixed.vhd"), FixedDisk(3 << 20));
        const ToolRun info = Run({"info", "fixed.vhd", "--quiet"});
        ASSERT_EQ(info.exit_code, 0) << "the fixture is a disk the library opens: " << info.err;
        break;
      }
      case ExactCause::kChainAndRawImage:
        MakeChain();
        WriteBytes(Path("raw.img"), std::string(1 << 20, 'r'));
        break;
    }
  }
  // "@name" replaced by Path(name); a name ends before a space, colon or
  // newline.
  std::string Expand(const std::string& text) const {
    std::string expanded;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '@') {
        expanded += text[i];
        continue;
      }
      const size_t end = text.find_first_of(" :\n", i);
      expanded += Path(text.substr(i + 1, end - i - 1));
      i = end - 1;
    }
    return expanded;
  }
};

TEST_P(ExactCauseTest, PrintsExactlyTheCauseAndTheNextStep) {
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam().setup));
  EXPECT_EQ(Message(GetParam().args), Expand(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactCauseTest,
    ::testing::Values(
        ExactCause{"MergingABaseDiskSaysItHasNoParent",
                   ExactCause::kBase,
                   {"merge", "base.vhd"},
                   "ktvhd merge: cannot merge @base.vhd into its parent: KTVHD_Merge failed with "
                   "error 87 (ERROR_INVALID_PARAMETER): it is a base disk: it has no parent to "
                   "merge into\n"},
        ExactCause{"MergingDeeperThanTheChainSaysHowDeepItCanGo",
                   ExactCause::kChain,
                   {"merge", "child.vhd", "--depth", "2"},
                   "ktvhd merge: cannot merge @child.vhd into its ancestor 2 levels down: "
                   "KTVHD_Merge failed with error 87 (ERROR_INVALID_PARAMETER): it has only 1 "
                   "ancestor, so --depth can be at most 1\n"},
        ExactCause{"CompactingAFixedDiskSaysItNeedsNone",
                   ExactCause::kFixedDisk,
                   {"compact", "fixed.vhd"},
                   "ktvhd compact: cannot compact @fixed.vhd: KTVHD_Compact failed with error "
                   "3225026587 (0xC03A001B, ERROR_VHD_INVALID_TYPE): it is a fixed disk, which "
                   "always takes its full size: it needs no compaction\n"},
        ExactCause{"ANewParentThatIsNoVhdIsCalledSo",
                   ExactCause::kChainAndRawImage,
                   {"set-parent", "child.vhd", "raw.img"},
                   "ktvhd set-parent: cannot set the parent path of @child.vhd to @raw.img: "
                   "KTVHD_SetParentPath failed with error 3225026574 (0xC03A000E, "
                   "ERROR_VHD_CHILD_PARENT_ID_MISMATCH): @raw.img is not a VHD file (it has no "
                   "VHD footer)\n"}),
    [](const ::testing::TestParamInfo<ExactCause>& info) { return std::string(info.param.name); });

// A backslash separates the parent locators' components: a parent named
// "base\1.vhd" would be recorded as base/1.vhd, which never opens. Both
// ways of naming a parent refuse it, say why, and write nothing.
TEST_F(CauseTest, AParentNameHoldingABackslashIsRefusedAndSaysWhy) {
  MAKE_CHAIN();
  std::filesystem::create_hard_link(Path("base.vhd"), Path("base\\1.vhd"));
  const std::string parent = Path("base\\1.vhd");
  const std::string why =
      "KTVHD_{CALL} failed with error 123 (ERROR_INVALID_NAME): " + parent +
      " holds a backslash, which separates the components of the parent locators a child "
      "records, so the child would look for another file: rename the parent (or its folder) "
      "without one\n";
  const auto with_call = [&](const std::string& call) {
    std::string text = why;
    return text.replace(text.find("{CALL}"), 6, call);
  };
  EXPECT_EQ(Message({"create", "new.vhd", "--parent", parent}),
            "ktvhd create: cannot create a differencing disk of " + parent + " at " +
                Path("new.vhd") + ": " + with_call("Create"));
  EXPECT_FALSE(std::filesystem::exists(Path("new.vhd")));
  const std::string before = ReadBytes(Path("child.vhd"));
  EXPECT_EQ(Message({"set-parent", "child.vhd", parent}),
            "ktvhd set-parent: cannot set the parent path of " + Path("child.vhd") + " to " +
                parent + ": " + with_call("SetParentPath"));
  EXPECT_TRUE(ReadBytes(Path("child.vhd")) == before);
}

TEST_F(CauseTest, ANewParentThatIsAnotherDiskShowsBothIdentifiers) {
  MAKE_CHAIN();
  CREATE_BASE("other.vhd");
  const std::string message = Message({"set-parent", "child.vhd", "other.vhd"});
  EXPECT_NE(
      message.find("ERROR_VHD_CHILD_PARENT_ID_MISMATCH): " + Path("other.vhd") +
                   " has the identifier " + IdentifierOf("other.vhd") + ", but the child records " +
                   IdentifierOf("base.vhd") + ": it is not the disk the child was made from\n"),
      std::string::npos)
      << message;
}

TEST_F(CauseTest, ATruncatedDiskSaysWhereItEnds) {
  // Cut short with its footer copy whole, and with the copy damaged too:
  // each fails with another code, and each is the same truncated file to
  // its user.
  struct Damage {
    const char* name;
    size_t byte;  // 0: none
  };
  for (const Damage& damage : {Damage{"copy whole", 0}, Damage{"copy's checksum", 64}}) {
    SCOPED_TRACE(damage.name);
    std::filesystem::remove(Path("base.vhd"));
    CREATE_BASE("base.vhd");
    ASSERT_EQ(truncate(Path("base.vhd").c_str(), 2000), 0);
    if (damage.byte != 0) {
      std::string bytes = ReadBytes(Path("base.vhd"));
      bytes[damage.byte] = static_cast<char>(bytes[damage.byte] ^ 0x5A);
      std::ofstream(Path("base.vhd"), std::ios::binary | std::ios::trunc) << bytes;
    }
    for (const char* command : {"info", "compact"}) {
      SCOPED_TRACE(command);
      const std::string message = Message({command, "base.vhd"});
      EXPECT_NE(
          message.find(
              "): the file is truncated: it ends at byte 2000 without the footer a VHD file ends "
              "with, so data beyond that offset is lost; \"ktvhd check\" tells more, \"ktvhd "
              "repair\" may mend it\n"),
          std::string::npos)
          << message;
    }
  }
}

// The virtual size qemu-img, a reader independent of this library, finds in
// disk; 0 when it cannot read it.
uint64_t QemuVirtualSize(const std::string& disk) {
  FILE* pipe = popen(("qemu-img info --output=json '" + disk + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string out;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  pclose(pipe);
  const std::string key = "\"virtual-size\": ";
  const size_t at = out.find(key);
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size()));
}

// Both ends of the range make disks of exactly that size: the summary says
// what was made and qemu-img finds the same size in the file.
TEST_F(CauseTest, CreationTakesTheSizeLimitsThemselves) {
  const bool have_qemu_img = ktvhd_test::HaveTool("qemu-img");
  const struct {
    uint64_t mebibytes;
    const char* shown;
  } ends[] = {{3, "3 MiB"}, {2088960, "2040 GiB"}};
  for (const auto& end : ends) {
    const uint64_t mebibytes = end.mebibytes;
    const std::string disk = "d" + std::to_string(mebibytes) + ".vhd";
    const ToolRun run = Run({"create", disk, "--size", std::to_string(mebibytes)});
    EXPECT_EQ(run.exit_code, 0) << mebibytes << ": " << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "created " + Path(disk) + ": a dynamic disk of " + end.shown + " in blocks of 2 MiB");
    if (have_qemu_img) {
      EXPECT_EQ(QemuVirtualSize(Path(disk)), mebibytes << 20) << disk;
    }
  }
  if (!have_qemu_img) {
    GTEST_SKIP() << ktvhd_test::kNeedsTool
                 << "qemu-img is not installed: the sizes made were not read back";
  }
}

TEST_F(CauseTest, SetIdRefusesTheAllZeroIdentifier) {
  CREATE_BASE("base.vhd");
  const std::string before = ReadBytes(Path("base.vhd"));
  const std::string message =
      Message({"set-id", "base.vhd", "00000000-0000-0000-0000-000000000000"}, 2);
  EXPECT_EQ(
      message.rfind(
          "ktvhd set-id: the all-zero identifier names no disk: give another one, or none for a "
          "random one\n",
          0),
      0u)
      << message;
  EXPECT_EQ(ReadBytes(Path("base.vhd")), before);
}

TEST_F(CauseTest, SetIdOfAParentNeedsForceAndWarnsOfTheChildrenItCutsOff) {
  MAKE_CHAIN();
  const std::string old_id = IdentifierOf("base.vhd");
  const std::string before = ReadBytes(Path("base.vhd"));
  EXPECT_EQ(Message({"set-id", "base.vhd"}), "ktvhd set-id: cannot give a new identifier to " +
                                                 Path("base.vhd") + ": " + Path("child.vhd") +
                                                 " records its identifier as the parent's and "
                                                 "would no longer open; give --force to change it "
                                                 "anyway\n");
  EXPECT_EQ(ReadBytes(Path("base.vhd")), before) << "refused before any write";

  // The identifier it already has cuts nobody off: no refusal, no warning,
  // with or without --force.
  for (const bool force : {false, true}) {
    std::vector<std::string> args = {"set-id", "base.vhd", old_id, "--quiet"};
    if (force) args.push_back("--force");
    const ToolRun same = Run(args);
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(same.out,
              "identifier of " + Path("base.vhd") + ": " + old_id + " -> " + old_id + "\n");
    EXPECT_EQ(same.err, "");
  }
  EXPECT_EQ(Run({"info", "child.vhd", "--quiet"}).exit_code, 0);

  const ToolRun forced = Run({"set-id", "base.vhd", "--force", "--quiet"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out.rfind("identifier of " + Path("base.vhd") + ": " + old_id + " -> ", 0), 0u)
      << forced.out;
  EXPECT_EQ(forced.err, "ktvhd set-id: warning: " + Path("child.vhd") +
                            " no longer opens: it records the old identifier " + old_id + "\n");
  EXPECT_EQ(Run({"info", "child.vhd", "--quiet"}).exit_code, 1);
  // A disk without children changes without a word.
  const ToolRun child = Run({"set-id", "child.vhd", "--quiet"});
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err, "");
}

// ---- info on chains that cannot be opened ----------------------------------

struct BrokenChain {
  std::string name;
  // Breaks the chain base.vhd <- child.vhd (run in the test's folder).
  std::function<void(CauseTest&, const std::string& folder)> breaks;
  std::string message;  // how the one line begins; '@' stands for the folder
};

void PrintTo(const BrokenChain& chain, std::ostream* os) { *os << chain.name; }

std::string Expand(const std::string& text, const std::string& folder) {
  std::string expanded;
  for (char c : text) expanded += c == '@' ? folder : std::string(1, c);
  return expanded;
}

class BrokenChainTest : public CauseTest, public ::testing::WithParamInterface<BrokenChain> {
 public:
  ToolRun RunHere(const std::vector<std::string>& args) { return Run(args); }
  std::string IdentifierHere(const std::string& disk) { return IdentifierOf(disk); }
};

TEST_P(BrokenChainTest, InfoExitsWithOneAndSaysWhichLevelFails) {
  MAKE_CHAIN();
  GetParam().breaks(*this, folder_);
  if (IsSkipped() || HasFatalFailure()) return;
  const ToolRun run = Run({"info", "child.vhd", "--quiet"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  // What can be read is still shown.
  EXPECT_EQ(run.out.rfind("disk:               " + Path("child.vhd") + "\n", 0), 0u) << run.out;
  EXPECT_EQ(run.err.rfind("ktvhd info: " + Expand(GetParam().message, folder_), 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one failure, one message: " << run.err;

  const ToolRun json = Run({"info", "child.vhd", "--json", "--quiet"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out.rfind("{\"ok\":false,", 0), 0u) << json.out;
  EXPECT_NE(json.out.find(",\"error\":{\"action\":"), std::string::npos) << json.out;
}

void RenameBase(CauseTest&, const std::string& folder) {
  ASSERT_EQ(rename((folder + "/base.vhd").c_str(), (folder + "/elsewhere.vhd").c_str()), 0);
}

void GiveTheBaseANewIdentifier(CauseTest& test, const std::string&) {
  BrokenChainTest& here = static_cast<BrokenChainTest&>(test);
  ASSERT_EQ(here.RunHere({"set-id", "base.vhd", "6B29FC40-CA47-1067-B31D-00DD010662DA", "--force"})
                .exit_code,
            0);
}

// child.vhd -> grandchild.vhd -> child.vhd, built without set-parent
// (which refuses a loop): child.vhd is remade over grandchild.vhd, a copy
// of the base, and then grandchild.vhd is replaced by a child of child.vhd
// that takes the base's identifier, so child.vhd accepts it as its parent.
void MakeACycle(CauseTest& test, const std::string& folder) {
  BrokenChainTest& here = static_cast<BrokenChainTest&>(test);
  std::error_code error;
  ASSERT_TRUE(std::filesystem::copy_file(folder + "/base.vhd", folder + "/grandchild.vhd", error))
      << error.message();
  ASSERT_EQ(unlink((folder + "/child.vhd").c_str()), 0);
  ASSERT_EQ(here.RunHere({"create", "child.vhd", "--parent", "grandchild.vhd"}).exit_code, 0);
  ASSERT_EQ(here.RunHere({"create", "loop.vhd", "--parent", "child.vhd"}).exit_code, 0);
  ASSERT_EQ(here.RunHere({"set-id", "loop.vhd", here.IdentifierHere("base.vhd")}).exit_code, 0);
  ASSERT_EQ(rename((folder + "/loop.vhd").c_str(), (folder + "/grandchild.vhd").c_str()), 0);
}

// The base's name becomes a second name of the child, which takes the
// base's identifier: the child is its own parent.
void MakeTheChildItsOwnParent(CauseTest& test, const std::string& folder) {
  BrokenChainTest& here = static_cast<BrokenChainTest&>(test);
  ASSERT_EQ(here.RunHere({"set-id", "child.vhd", here.IdentifierHere("base.vhd")}).exit_code, 0);
  ASSERT_EQ(unlink((folder + "/base.vhd").c_str()), 0);
  ASSERT_EQ(link((folder + "/child.vhd").c_str(), (folder + "/base.vhd").c_str()), 0);
}

void PointTheBaseAtDevZero(CauseTest&, const std::string& folder) {
  ASSERT_EQ(unlink((folder + "/base.vhd").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (folder + "/base.vhd").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenChainTest,
    ::testing::Values(
        BrokenChain{
            "MissingParent", RenameBase,
            "cannot open the parent @/base.vhd of @/child.vhd: KTVHD_GetGUID failed with error 2 "
            "(ERROR_FILE_NOT_FOUND): the file does not exist"},
        BrokenChain{
            "ParentWithANewIdentifier", GiveTheBaseANewIdentifier,
            "cannot use the parent @/base.vhd of @/child.vhd: error 3225026574 (0xC03A000E, "
            "ERROR_VHD_CHILD_PARENT_ID_MISMATCH): its identifier is "
            "6B29FC40-CA47-1067-B31D-00DD010662DA"},
        BrokenChain{
            "Cycle", MakeACycle,
            "cannot open the chain of @/child.vhd: error 3225026584 (0xC03A0018, "
            "ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED): the chain loops: @/grandchild.vhd names "
            "@/child.vhd as its parent, which is already in the chain"},
        BrokenChain{"OwnParent", MakeTheChildItsOwnParent,
                    "cannot open the chain of @/child.vhd: error 3225026584 (0xC03A0018, "
                    "ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED): the chain loops: @/base.vhd "
                    "names itself as "
                    "its parent"},
        BrokenChain{
            "ParentIsDevZero", PointTheBaseAtDevZero,
            "cannot open the parent @/base.vhd of @/child.vhd: KTVHD_GetGUID failed with error "}),
    [](const ::testing::TestParamInfo<BrokenChain>& info) { return info.param.name; });

TEST_F(CauseTest, InfoOfAChainDeeperThanTheLibraryOpensExitsWithOne) {
  // The library opens at most 256 levels, and creation refuses a 257th, so
  // the chain is deepened underneath: level0.vhd (the base of
  // level0..level255) is replaced by a child of a new base that carries
  // level0's identifier, and level1 still accepts it as its parent.
  constexpr int kLevels = 256;
  CREATE_BASE("level0.vhd");
  std::string refusal;
  ASSERT_EQ(MakeLevels(kLevels, &refusal), kLevels) << refusal;
  CREATE_BASE("new0.vhd");
  const ToolRun child = Run({"create", "new1.vhd", "--parent", "new0.vhd", "--quiet"});
  ASSERT_EQ(child.exit_code, 0) << child.err;
  const ToolRun set = Run({"set-id", "new1.vhd", IdentifierOf("level0.vhd"), "--quiet"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  ASSERT_EQ(std::rename(Path("new1.vhd").c_str(), Path("level0.vhd").c_str()), 0);

  const std::string top = "level" + std::to_string(kLevels - 1) + ".vhd";
  const ToolRun text = Run({"info", top, "--quiet"});
  EXPECT_EQ(text.exit_code, 1) << text.out << text.err;
  EXPECT_EQ(text.err.rfind("ktvhd info: cannot open the chain of " + Path(top) +
                               " (257 disks deep): KTVHD_Online failed with error 3225026586 "
                               "(0xC03A001A, ERROR_VIRTUAL_DISK_LIMITATION): ",
                           0),
            0u)
      << text.err;
  // The files' account lists the 256 levels the library could open and
  // says why it stops there.
  EXPECT_NE(text.out.find("level 255:          " + Path("level0.vhd") + " (differencing)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("level 256:          it is deeper than the 256 levels a chain may have"),
            std::string::npos)
      << text.out;

  const ToolRun json = Run({"info", top, "--json", "--quiet"});
  EXPECT_EQ(json.exit_code, 1) << json.err;
  EXPECT_EQ(json.out.rfind("{\"ok\":false,", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\"chain_complete\":false,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"level\":255,\"path\":\"" + Path("level0.vhd") + "\""),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.out.find("{\"level\":256,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(",\"error\":{\"action\":\"open the chain of\",\"path\":\"" + Path(top) +
                          "\",\"call\":\"KTVHD_Online\",\"code\":3225026586,"
                          "\"name\":\"ERROR_VIRTUAL_DISK_LIMITATION\""),
            std::string::npos)
      << json.out;

  EXPECT_EQ(Message({"info", "level1.vhd"}, 0), "") << "a chain of three opens";
}

TEST_F(CauseTest, ANewParentTooDeepForTheChildIsRefusedAndSaysWhy) {
  // level0.vhd to level255.vhd: the deepest chain the library opens.
  CREATE_BASE("level0.vhd");
  constexpr int kLevels = 256;
  std::string refusal;
  ASSERT_EQ(MakeLevels(kLevels, &refusal), kLevels) << refusal;
  const std::string top = "level" + std::to_string(kLevels - 1) + ".vhd";
  CREATE_BASE("stand-in.vhd");
  ASSERT_EQ(Run({"set-id", top, IdentifierOf("stand-in.vhd"), "--quiet"}).exit_code, 0);
  ASSERT_EQ(Run({"create", "child.vhd", "--parent", "stand-in.vhd", "--quiet"}).exit_code, 0);
  const std::string before = ReadBytes(Path("child.vhd"));

  EXPECT_EQ(
      Message({"set-parent", "child.vhd", top}),
      "ktvhd set-parent: cannot set the parent path of " + Path("child.vhd") + " to " + Path(top) +
          ": KTVHD_SetParentPath failed with error 3225026586 (0xC03A001A, "
          "ERROR_VIRTUAL_DISK_LIMITATION): " +
          Path(top) + " and the disks below it already make a chain of 256 disks or more: with " +
          Path("child.vhd") +
          " over it, the chain would be deeper than the 256 disks the library opens\n");
  EXPECT_TRUE(ReadBytes(Path("child.vhd")) == before) << "nothing written";
  EXPECT_EQ(Message({"info", "child.vhd"}, 0), "") << "still over the stand-in";
}

TEST_F(CauseTest, ANewParentThatLeadsBackToTheChildIsRefusedAndSaysWhy) {
  // base.vhd <- child.vhd <- grandchild.vhd, and grandchild.vhd takes the
  // base's identifier, so child.vhd would accept it as its parent but the
  // chain would then loop. child.vhd under a second name loops the same way.
  MAKE_CHAIN();
  ASSERT_EQ(Run({"create", "grandchild.vhd", "--parent", "child.vhd", "--quiet"}).exit_code, 0);
  ASSERT_EQ(Run({"set-id", "grandchild.vhd", IdentifierOf("base.vhd"), "--quiet"}).exit_code, 0);
  ASSERT_EQ(link(Path("child.vhd").c_str(), Path("second-name.vhd").c_str()), 0);
  const std::string before = ReadBytes(Path("child.vhd"));

  for (const std::string parent : {"grandchild.vhd", "second-name.vhd", "child.vhd"}) {
    EXPECT_EQ(Message({"set-parent", "child.vhd", parent}),
              "ktvhd set-parent: cannot set the parent path of " + Path("child.vhd") + " to " +
                  Path(parent) +
                  ": KTVHD_SetParentPath failed with error 3225026584 (0xC03A0018, "
                  "ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED): " +
                  Path(parent) + " is " + Path("child.vhd") +
                  " itself or has it among the disks below it: with " + Path("child.vhd") +
                  " over it, the chain would loop\n")
        << parent;
  }
  EXPECT_TRUE(ReadBytes(Path("child.vhd")) == before) << "nothing written";
  EXPECT_EQ(Message({"info", "child.vhd"}, 0), "") << "still over the base";
}

}  // namespace
}  // namespace ktvhd_cli_test
