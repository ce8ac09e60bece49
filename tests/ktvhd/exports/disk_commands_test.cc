// create, info, set-id, set-parent, merge, compact, is-vhd-device and
// detach, with the files they leave and the messages of their failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

uint64_t BigEndian(const std::string& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The VHD footer: the file's last 512 bytes (a dynamic disk also keeps a
// copy at its start). Disk types: 2 fixed, 3 dynamic, 4 differencing.
struct Footer {
  std::string cookie;
  uint64_t current_size = 0;
  uint32_t disk_type = 0;
};

Footer ReadFooter(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  Footer footer;
  if (bytes.size() < 512) return footer;
  const std::string tail = bytes.substr(bytes.size() - 512);
  footer.cookie = tail.substr(0, 8);
  footer.current_size = BigEndian(tail, 48, 8);
  footer.disk_type = static_cast<uint32_t>(BigEndian(tail, 60, 4));
  return footer;
}

std::string Plain(const ToolRun& run) { return run.out; }

// info's lines from the library's queries: those up to "attached:" (the
// files' facts that follow are the toolkit tests' part).
std::string LibraryLines(const ToolRun& run) {
  const size_t attached = run.out.find("\nattached:");
  if (attached == std::string::npos) return run.out;
  const size_t end = run.out.find('\n', attached + 1);
  return end == std::string::npos ? run.out : run.out.substr(0, end + 1);
}

// info's JSON up to the library's last member ("device"), closed.
std::string LibraryMembers(const std::string& json) {
  const size_t device = json.find(",\"device\":");
  if (device == std::string::npos) return json;
  const size_t end = json.find_first_of(",}", json.find(':', device + 1) + 1);
  return end == std::string::npos ? json : json.substr(0, end) + "}";
}

class DiskTest : public CliTest {
 protected:
  // base.vhd (16 MiB), base.ktl -> base.vhd, child.vhd over base.ktl.
  void MakeChain() {
    CREATE_BASE("base.vhd");
    ASSERT_EQ(Run({"link", "base.ktl", "base.vhd"}).exit_code, 0);
    const ToolRun child = Run({"create", "child.vhd", "--parent", "base.ktl"});
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  }
};

#define MAKE_CHAIN()                      \
  do {                                    \
    ASSERT_NO_FATAL_FAILURE(MakeChain()); \
    if (IsSkipped()) return;              \
  } while (0)

TEST_F(DiskTest, CreateWritesADynamicVhdOfTheAskedSize) {
  const ToolRun run = Run({"create", "base.vhd", "--size", "16"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string identifier = FindIdentifier(run.out);
  EXPECT_EQ(Plain(run), "created " + Path("base.vhd") +
                            ": a dynamic disk of 16 MiB in blocks of 2 MiB\nidentifier: " +
                            identifier + "\n");
  EXPECT_EQ(identifier.size(), 36u);
  const Footer footer = ReadFooter(Path("base.vhd"));
  EXPECT_EQ(footer.cookie, "conectix");
  EXPECT_EQ(footer.current_size, 16u * 1024 * 1024);
  EXPECT_EQ(footer.disk_type, 3u);
  EXPECT_EQ(ReadBytes(Path("base.vhd")).substr(0, 8), "conectix");
  EXPECT_EQ(IdentifierOf("base.vhd"), identifier);
}

// One create whatever form the size takes: the same disk, text, JSON and
// path limits for a bare number, a suffix, bytes and the positional SIZE.
TEST_F(DiskTest, CreateReportsAsJson) {
  int n = 0;
  for (const std::vector<std::string>& size :
       {std::vector<std::string>{"--size", "8"}, {"--size", "8M"}, {"--size=8388608B"}, {"8M"},
        {"8"}}) {
    const std::string name = "base" + std::to_string(++n) + ".vhd";
    std::vector<std::string> args = {"create", name, "--json"};
    args.insert(args.end(), size.begin(), size.end());
    SCOPED_TRACE(size.back());
    const ToolRun run = Run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Plain(run), "{\"ok\":true,\"disk\":\"" + Path(name) +
                              "\",\"kind\":\"base\",\"type\":\"dynamic\",\"size_bytes\":8388608,"
                              "\"size_mb\":8,\"block_size\":2097152,\"identifier\":\"" +
                              FindIdentifier(run.out) + "\"}\n");
    EXPECT_EQ(ReadFooter(Path(name)).current_size, 8u << 20);
  }
  const ToolRun gib = Run({"create", "gib.vhd", "1G"});
  ASSERT_EQ(gib.exit_code, 0) << gib.err;
  EXPECT_EQ(ReadFooter(Path("gib.vhd")).current_size, 1ull << 30);
  // A path the library cannot take is refused the same way for every form.
  const std::string long_name = std::string(262 - Path("").size(), 'l');
  ASSERT_EQ(Path(long_name).size(), 262u);
  for (const std::vector<std::string>& size :
       {std::vector<std::string>{"--size", "64"}, {"64M"}, {"5M", "--fixed"}}) {
    std::vector<std::string> args = {"create", long_name};
    args.insert(args.end(), size.begin(), size.end());
    SCOPED_TRACE(size.front());
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("ktvhd create: cannot create the disk " + Path(long_name) +
                           ": error 206 (ERROR_FILENAME_EXCED_RANGE)"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(Exists(Path(long_name)));
  }
}

TEST_F(DiskTest, DifferencingChildThroughALinkRecordsTheLinksTarget) {
  MAKE_CHAIN();
  EXPECT_EQ(ReadFooter(Path("child.vhd")).disk_type, 4u);
  const ToolRun info = Run({"info", "child.vhd"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const std::string child_id = IdentifierOf("child.vhd");
  EXPECT_EQ(
      info.out.substr(LibraryLines(info).size()).rfind("type:               differencing\n", 0), 0u)
      << info.out;
  EXPECT_EQ(LibraryLines(info),
            "disk:               " + Path("child.vhd") + "\nidentifier:         " + child_id +
                "\nparent:             " + Path("base.vhd") +
                "\nparent identifier:  " + IdentifierOf("base.vhd") + "\nattached:           no\n");
  EXPECT_NE(child_id, IdentifierOf("base.vhd"));
}

// The library's line for a base disk is an expected answer, not a failure:
// it shows only with --verbose.
TEST_F(DiskTest, InfoOfABaseDiskSaysSoAndPrintsNothingOnStandardError) {
  CREATE_BASE("base.vhd");
  const ToolRun verbose = Run({"info", "base.vhd", "--verbose"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(verbose.err,
            "[KT-VHD]" + Path("base.vhd") + " is the Base of the Chain, No Parent!\n");
  const ToolRun info = Run({"info", "base.vhd"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.err, "");
  EXPECT_EQ(info.out, verbose.out);
  EXPECT_EQ(info.out.substr(LibraryLines(info).size()).rfind("type:               dynamic\n", 0),
            0u)
      << info.out;
  EXPECT_EQ(LibraryLines(info),
            "disk:               " + Path("base.vhd") +
                "\nidentifier:         " + FindIdentifier(info.out) +
                "\nparent:             none (base disk)\nattached:           no\n");
}

TEST_F(DiskTest, InfoThroughALinkNameShowsWhereItLeads) {
  CREATE_BASE("base.vhd");
  ASSERT_EQ(Run({"link", "base.ktl", "base.vhd"}).exit_code, 0);
  const ToolRun info = Run({"info", "base.ktl"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(Plain(info).find("\nlink to:            " + Path("base.vhd") + "\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(IdentifierOf("base.ktl"), IdentifierOf("base.vhd"));
}

TEST_F(DiskTest, InfoReportsAsJson) {
  MAKE_CHAIN();
  const std::string base_id = IdentifierOf("base.vhd");
  const std::string child_id = IdentifierOf("child.vhd");
  EXPECT_EQ(LibraryMembers(LastLine(Run({"info", "base.vhd", "--json"}).out)),
            "{\"ok\":true,\"disk\":\"" + Path("base.vhd") +
                "\",\"resolved\":null,\"identifier\":\"" + base_id +
                "\",\"kind\":\"base\",\"parent\":null,\"parent_identifier\":null,\"attached\":"
                "false,\"device\":null}");
  EXPECT_EQ(LibraryMembers(LastLine(Run({"info", "child.vhd", "--json"}).out)),
            "{\"ok\":true,\"disk\":\"" + Path("child.vhd") +
                "\",\"resolved\":null,\"identifier\":\"" + child_id +
                "\",\"kind\":\"differencing\",\"parent\":\"" + Path("base.vhd") +
                "\",\"parent_identifier\":\"" + base_id + "\",\"attached\":false,\"device\":null}");
}

// info reads the files first and, where they open as a whole chain the
// library would walk alike, answers from them; otherwise, or with
// --verbose (which shows the library's lines), it asks the library's
// queries. Both ways give the same answers: healthy chains of every shape,
// and chains the library's walk stops in although the engine finds a
// parent elsewhere, or finds none.
TEST_F(DiskTest, InfoAnswersAsTheLibrarysQueriesWhateverTheChain) {
  MAKE_CHAIN();
  ASSERT_EQ(Run({"create", "grandchild.vhd", "--parent", "child.vhd"}).exit_code, 0);
  for (const char* folder : {"far", "near", "away", "moved"}) {
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0) << folder;
  }
  // A parent recorded through "..": the library's path is not the file's
  // real path, but names the file the engine found.
  CREATE_BASE("far/base.vhd");
  ASSERT_EQ(Run({"create", "near/child.vhd", "--parent", "far/base.vhd"}).exit_code, 0);
  // A parent moved beside its child: the engine finds it by its name there,
  // while the places the library's walk goes to first are gone.
  CREATE_BASE("away/base.vhd");
  ASSERT_EQ(Run({"create", "moved/child.vhd", "--parent", "away/base.vhd"}).exit_code, 0);
  ASSERT_EQ(rename(Path("away/base.vhd").c_str(), Path("moved/base.vhd").c_str()), 0);
  // A parent gone altogether.
  CREATE_BASE("lost.vhd");
  ASSERT_EQ(Run({"create", "orphan.vhd", "--parent", "lost.vhd"}).exit_code, 0);
  ASSERT_EQ(remove(Path("lost.vhd").c_str()), 0);

  const struct {
    const char* disk;
    int exit_code;
  } cases[] = {{"base.vhd", 0},        {"base.ktl", 0},         {"child.vhd", 0},
               {"grandchild.vhd", 0},  {"near/child.vhd", 0},   {"moved/child.vhd", 1},
               {"orphan.vhd", 1}};
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.disk) + (json ? " --json" : ""));
      std::vector<std::string> args = {"info", c.disk};
      if (json) args.push_back("--json");
      const ToolRun files = Run(args);
      args.push_back("--verbose");
      const ToolRun library = Run(args);
      EXPECT_EQ(files.exit_code, c.exit_code) << files.err;
      EXPECT_EQ(library.exit_code, c.exit_code) << library.err;
      EXPECT_EQ(files.out, library.out);
    }
  }
  EXPECT_NE(Plain(Run({"info", "near/child.vhd"}))
                .find("\nparent:             " + Path("near/../far/base.vhd") + "\n"),
            std::string::npos);
}

// The engine's one pass over a chain answers info and map: each file of the
// chain is opened once (a second open would read its block table again).
TEST_F(DiskTest, InfoAndMapOpenEachFileOfTheChainOnce) {
  if (!ktvhd_test::HaveTool("strace"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "strace is not installed";
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "strace cannot trace here";
  MAKE_CHAIN();
  ASSERT_EQ(Run({"create", "grandchild.vhd", "--parent", "child.vhd"}).exit_code, 0);
  const std::string trace = Path("opens.txt");
  ToolOptions options;
  options.launcher = {"/usr/bin/env", "strace", "-f", "-qq", "-e", "trace=openat", "-o", trace};
  // The leak checker cannot run under a tracer.
  options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  for (const char* command : {"info", "map"}) {
    SCOPED_TRACE(command);
    const ToolRun run = Run({command, "grandchild.vhd"}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string opens = ReadBytes(trace);
    for (const char* disk : {"base.vhd", "child.vhd", "grandchild.vhd"}) {
      const std::string opened = "\"" + Path(disk) + "\", O_";
      size_t count = 0;
      for (size_t at = opens.find(opened); at != std::string::npos;
           at = opens.find(opened, at + 1)) {
        const size_t end = opens.find('\n', at);
        // A failed open ("= -1 ENOENT") is no open.
        if (opens.substr(at, end - at).find("= -1") == std::string::npos) ++count;
      }
      EXPECT_EQ(count, 1u) << disk << "\n" << opens;
    }
  }
}

struct DiskFailure {
  std::string name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  std::string expected;           // in the error message, "@" as above
  std::string library_line;       // in stdout when not empty, "@" as above
};
void PrintTo(const DiskFailure& failure, std::ostream* out) { *out << failure.name; }

class DiskFailureTest : public DiskTest, public ::testing::WithParamInterface<DiskFailure> {
 protected:
  std::string Expand(const std::string& text) const {
    std::string expanded;
    for (char c : text) expanded += c == '@' ? folder_ : std::string(1, c);
    return expanded;
  }
};

TEST_P(DiskFailureTest, ExitsWithOneNamingOperationPathAndError) {
  WriteBytes(Path("notes.txt"), std::string(4096, 'n'));
  WriteBytes(Path("notes.ktl"), Utf16Le(u"notes.txt"));
  CREATE_BASE("base.vhd");
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(Expand(arg));
  const ToolRun run = Run(args);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.err.find(Expand(GetParam().expected)), std::string::npos) << run.err;
  // Every number comes with words.
  EXPECT_EQ(run.err.find("no description is known"), std::string::npos) << run.err;
  if (!GetParam().library_line.empty()) {
    // The library's lines come first, the tool's message last.
    EXPECT_LT(run.err.find(Expand(GetParam().library_line)), run.err.find("ktvhd ")) << run.err;
  }
  EXPECT_EQ(run.out, "") << "standard output carries results only";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskFailureTest,
    ::testing::Values(
        DiskFailure{"InfoOfMissingFile",
                    {"info", "missing.vhd"},
                    "ktvhd info: cannot read the identifier of @/missing.vhd: KTVHD_GetGUID failed "
                    "with error 2 "
                    "(ERROR_FILE_NOT_FOUND): the file does not exist",
                    "[KT-VHD]OpenVirtualDisk(@/missing.vhd) "
                    "error(2)\n[KT-VHD]_KTVHD_Open(@/missing.vhd) error\n"},
        DiskFailure{"InfoOfAFileThatIsNotADisk",
                    {"info", "notes.txt"},
                    "ktvhd info: cannot read the identifier of @/notes.txt: KTVHD_GetGUID failed "
                    "with error ",
                    "[KT-VHD]OpenVirtualDisk(@/notes.txt) error("},
        DiskFailure{"InfoThroughALinkToANonDisk",
                    {"info", "notes.ktl"},
                    "cannot read the identifier of @/notes.ktl: KTVHD_GetGUID failed with error ",
                    "[KT-VHD]OpenVirtualDisk(@/notes.txt) error("},
        DiskFailure{"InfoOfAnUnresolvableLink",
                    {"info", "missing.ktl"},
                    "ktvhd info: cannot resolve the link @/missing.ktl: KTVHD_ReparseLink failed "
                    "with error 2 "
                    "(ERROR_FILE_NOT_FOUND)",
                    "[KT-VHD]_KTVHD_Open(@/missing.ktl) error"},
        DiskFailure{"InfoOfTooLongAPath",
                    {"info", std::string(300, 'p') + ".vhd"},
                    "error 206 (ERROR_FILENAME_EXCED_RANGE): the file name or path is too long",
                    ""},
        DiskFailure{
            "CreateOverAnExistingFile",
            {"create", "base.vhd", "--size", "4"},
            "ktvhd create: cannot create the disk @/base.vhd: KTVHD_Create failed with error 80 "
            "(ERROR_FILE_EXISTS): the file already exists",
            "[KT-VHD]CreateVirtualDisk(@/base.vhd) with size(4MB) and parent() error(80)"},
        DiskFailure{
            "CreateInAMissingFolder",
            {"create", "nowhere/new.vhd", "--size", "4"},
            "cannot create the disk @/nowhere/new.vhd: KTVHD_Create failed with error 3 "
            "(ERROR_PATH_NOT_FOUND)",
            "[KT-VHD]CreateVirtualDisk(@/nowhere/new.vhd) with size(4MB) and parent() error(3)"},
        DiskFailure{
            "CreateOverAMissingParent",
            {"create", "child.vhd", "--parent", "missing.vhd"},
            "ktvhd create: cannot create a differencing disk of @/missing.vhd at @/child.vhd: "
            "KTVHD_Create failed with error ",
            "[KT-VHD]CreateVirtualDisk(@/child.vhd) with size(0MB) and parent(@/missing.vhd) "
            "error("},
        DiskFailure{"CreateOverAnUnresolvableLink",
                    {"create", "child.vhd", "--parent", "missing.ktl"},
                    "cannot create a differencing disk of @/missing.ktl at @/child.vhd: "
                    "KTVHD_Create failed with "
                    "error ",
                    "parent(@/missing.ktl) error("},
        DiskFailure{"CreateOverANonDiskParent",
                    {"create", "child.vhd", "--parent", "notes.txt"},
                    "cannot create a differencing disk of @/notes.txt at @/child.vhd: KTVHD_Create "
                    "failed with error ",
                    ""},
        DiskFailure{"SetIdOfMissingDisk",
                    {"set-id", "missing.vhd"},
                    "ktvhd set-id: cannot read the identifier of @/missing.vhd: KTVHD_GetGUID "
                    "failed with error 2 "
                    "(ERROR_FILE_NOT_FOUND)",
                    ""},
        DiskFailure{"MergeMissingDisk",
                    {"merge", "missing.vhd"},
                    "ktvhd merge: cannot merge @/missing.vhd into its parent: KTVHD_Merge failed "
                    "with error 2 "
                    "(ERROR_FILE_NOT_FOUND)",
                    "[KT-VHD]_KTVHD_Open(@/missing.vhd) error"},
        DiskFailure{
            "MergeABaseDisk",
            {"merge", "base.vhd"},
            "ktvhd merge: cannot merge @/base.vhd into its parent: KTVHD_Merge failed with error ",
            ""},
        DiskFailure{"MergeDeeperThanTheChain",
                    {"merge", "base.vhd", "--depth", "3"},
                    "cannot merge @/base.vhd into its ancestor 3 levels down: KTVHD_Merge failed "
                    "with error ",
                    ""},
        DiskFailure{
            "CompactMissingDisk",
            {"compact", "missing.vhd"},
            "ktvhd compact: cannot compact @/missing.vhd: KTVHD_Compact failed with error 2 "
            "(ERROR_FILE_NOT_FOUND)",
            ""},
        DiskFailure{"CompactANonDisk",
                    {"compact", "notes.txt"},
                    "ktvhd compact: cannot compact @/notes.txt: KTVHD_Compact failed with error ",
                    ""},
        DiskFailure{"SetParentOfABaseDisk",
                    {"set-parent", "base.vhd", "base.vhd"},
                    "ktvhd set-parent: cannot set the parent path of @/base.vhd to @/base.vhd: "
                    "KTVHD_SetParentPath failed with error ",
                    ""},
        DiskFailure{"SetParentOfMissingDisk",
                    {"set-parent", "missing.vhd", "base.vhd"},
                    "cannot set the parent path of @/missing.vhd to @/base.vhd: "
                    "KTVHD_SetParentPath failed with "
                    "error 2 (ERROR_FILE_NOT_FOUND)",
                    ""},
        DiskFailure{"AttachMissingDisk",
                    {"attach", "missing.vhd"},
                    "ktvhd attach: cannot attach @/missing.vhd: KTVHD_Attach failed with error 2 "
                    "(ERROR_FILE_NOT_FOUND)",
                    "[KT-VHD]_KTVHD_Open(@/missing.vhd) error"},
        DiskFailure{"DetachADiskThatIsNotAttached",
                    {"detach", "base.vhd"},
                    "ktvhd detach: cannot detach @/base.vhd: KTVHD_Detach failed with error ",
                    "[KT-VHD]DetachVirtualDisk(@/base.vhd) error("},
        DiskFailure{"ProbeAMissingDevice",
                    {"is-vhd-device", "missing-device"},
                    "ktvhd is-vhd-device: cannot examine the volume @/missing-device: "
                    "KTVHD_IsVHDDevice failed "
                    "with error 2 (ERROR_FILE_NOT_FOUND)",
                    ""}),
    [](const ::testing::TestParamInfo<DiskFailure>& info) { return info.param.name; });

TEST_F(DiskTest, FailedInfoReportsAsJson) {
  const ToolRun run = Run({"info", "missing.vhd", "--json"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(LastLine(run.out),
            "{\"ok\":false,\"command\":\"info\",\"error\":{\"action\":\"read the identifier "
            "of\",\"path\":\"" +
                Path("missing.vhd") +
                "\",\"call\":\"KTVHD_GetGUID\",\"code\":2,\"name\":\"ERROR_FILE_NOT_FOUND\","
                "\"meaning\":\"the file does not exist\"}}");
  EXPECT_NE(run.err.find("cannot read the identifier of"), std::string::npos);
}

TEST_F(DiskTest, SetIdStoresTheGivenIdentifierInEitherCase) {
  CREATE_BASE("base.vhd");
  const std::string old_id = IdentifierOf("base.vhd");
  const ToolRun run = Run({"set-id", "base.vhd", "6b29fc40-ca47-1067-b31d-00dd010662da"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Plain(run), "identifier of " + Path("base.vhd") + ": " + old_id +
                            " -> 6B29FC40-CA47-1067-B31D-00DD010662DA\n");
  EXPECT_EQ(IdentifierOf("base.vhd"), "6B29FC40-CA47-1067-B31D-00DD010662DA");
}

TEST_F(DiskTest, SetIdWithoutIdentifierPicksAFreshRandomOne) {
  CREATE_BASE("base.vhd");
  const std::string old_id = IdentifierOf("base.vhd");
  const ToolRun first = Run({"set-id", "base.vhd", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string new_id = IdentifierOf("base.vhd");
  EXPECT_EQ(Plain(first), "{\"ok\":true,\"disk\":\"" + Path("base.vhd") +
                              "\",\"old_identifier\":\"" + old_id + "\",\"identifier\":\"" +
                              new_id + "\"}\n");
  EXPECT_NE(new_id, old_id);
  // A random (version 4, RFC 4122 variant) identifier.
  ASSERT_EQ(new_id.size(), 36u);
  EXPECT_EQ(new_id[14], '4');
  EXPECT_NE(std::string("89AB").find(new_id[19]), std::string::npos) << new_id;
  ASSERT_EQ(Run({"set-id", "base.vhd"}).exit_code, 0);
  EXPECT_NE(IdentifierOf("base.vhd"), new_id);
}

TEST_F(DiskTest, SetIdWithABadIdentifierLeavesTheDiskAlone) {
  CREATE_BASE("base.vhd");
  const std::string before = ReadBytes(Path("base.vhd"));
  const ToolRun run = Run({"set-id", "base.vhd", "6B29FC40-CA47-1067-B31D-00DD010662DG"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("\"6B29FC40-CA47-1067-B31D-00DD010662DG\" is not an identifier"),
            std::string::npos);
  EXPECT_EQ(ReadBytes(Path("base.vhd")), before);
}

TEST_F(DiskTest, SetParentFollowsAMovedParent) {
  MAKE_CHAIN();
  ASSERT_EQ(rename(Path("base.vhd").c_str(), Path("moved.vhd").c_str()), 0);
  const ToolRun run = Run({"set-parent", "child.vhd", "moved.vhd"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(Plain(run),
            Path("child.vhd") + " now records " + Path("moved.vhd") + " as its parent\n");
  EXPECT_NE(
      Plain(Run({"info", "child.vhd"})).find("\nparent:             " + Path("moved.vhd") + "\n"),
      std::string::npos);
}

TEST_F(DiskTest, SetParentRefusesADiskThatIsNotTheParent) {
  MAKE_CHAIN();
  CREATE_BASE("other.vhd");
  const ToolRun run = Run({"set-parent", "child.vhd", "other.vhd"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ktvhd set-parent: cannot set the parent path of " + Path("child.vhd") +
                         " to " + Path("other.vhd") + ": KTVHD_SetParentPath failed with error "),
            std::string::npos)
      << run.err;
  EXPECT_NE(
      Plain(Run({"info", "child.vhd"})).find("\nparent:             " + Path("base.vhd") + "\n"),
      std::string::npos);
}

TEST_F(DiskTest, MergeFoldsTheChildIntoItsParent) {
  MAKE_CHAIN();
  const ToolRun run = Run({"merge", "child.vhd", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(Plain(run), "{\"ok\":true,\"disk\":\"" + Path("child.vhd") + "\",\"depth\":1}\n");
  const ToolRun text = Run({"merge", "base.ktl"});
  EXPECT_EQ(text.exit_code, 1) << "a base disk has nothing to merge into";
}

TEST_F(DiskTest, CompactReportsTheFileSizes) {
  CREATE_BASE("base.vhd");
  ASSERT_EQ(Run({"link", "base.ktl", "base.vhd"}).exit_code, 0);
  const std::string size = std::to_string(ReadBytes(Path("base.vhd")).size());
  const ToolRun run = Run({"compact", "base.ktl"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string after = std::to_string(ReadBytes(Path("base.vhd")).size());
  EXPECT_EQ(Plain(run),
            "compacted " + Path("base.ktl") + ": " + size + " bytes before, " + after + " after\n");
}

TEST_F(DiskTest, AFileIsNotAVirtualDiskDevice) {
  WriteBytes(Path("plain.img"), std::string(4096, '\0'));
  const ToolRun run = Run({"is-vhd-device", "plain.img", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":true,\"device\":\"" + Path("plain.img") +
                         "\",\"disk\":false,\"backed_by_virtual_disk\":false}\n");
  EXPECT_EQ(Run({"is-vhd-device", "plain.img", "--disk"}).out,
            "no: " + Path("plain.img") + " is not backed by a virtual disk\n");
}

}  // namespace
}  // namespace ktvhd_cli_test
