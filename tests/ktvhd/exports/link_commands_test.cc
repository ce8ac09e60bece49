// link, readlink and resolve, run as a user runs them.
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

TEST_F(CliTest, TextLinkHoldsTheTargetAsWideTextAndResolvesAgainstItsFolder) {
  const ToolRun made = Run({"link", "base.ktl", "base.vhd"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, Path("base.ktl") + " -> base.vhd (text link)\n");
  EXPECT_EQ(ReadBytes(Path("base.ktl")), Utf16Le(u"base.vhd"));

  const ToolRun read = Run({"readlink", "base.ktl"});
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.out, "base.vhd\n");

  // From another folder: the link's own folder decides, not ours.
  ToolOptions elsewhere;
  elsewhere.folder = "/";
  const ToolRun resolved = Run({"resolve", Path("base.ktl")}, elsewhere);
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out, Path("base.vhd") + "\n");
}

TEST_F(CliTest, AbsoluteLinkTextResolvesUnchanged) {
  ASSERT_EQ(Run({"link", "a.ktl", "/srv/disks/base.vhd"}).exit_code, 0);
  EXPECT_EQ(Run({"resolve", "a.ktl"}).out, "/srv/disks/base.vhd\n");
}

TEST_F(CliTest, LinkReplacesAnExistingTextLink) {
  ASSERT_EQ(Run({"link", "a.ktl", "first-target-with-a-long-name.vhd"}).exit_code, 0);
  ASSERT_EQ(Run({"link", "a.ktl", "b.vhd"}).exit_code, 0);
  EXPECT_EQ(ReadBytes(Path("a.ktl")), Utf16Le(u"b.vhd"));
}

TEST_F(CliTest, NonAsciiTextSurvivesTheRoundTrip) {
  // U+00FC, U+20AC, and U+1F4BE (a surrogate pair in UTF-16).
  const std::string target = "d\xC3\xBCsk \xE2\x82\xAC \xF0\x9F\x92\xBE.vhd";
  ASSERT_EQ(Run({"link", "\xC3\xBC.ktl", target}).exit_code, 0);
  EXPECT_EQ(ReadBytes(Path("\xC3\xBC.ktl")), Utf16Le(u"d\u00FCsk \u20AC \U0001F4BE.vhd"));
  EXPECT_EQ(Run({"readlink", "\xC3\xBC.ktl"}).out, target + "\n");
  EXPECT_EQ(Run({"resolve", "\xC3\xBC.ktl"}).out, Path(target) + "\n");
}

TEST_F(CliTest, LinkReportsAsJson) {
  const ToolRun run = Run({"link", "a.ktl", "x \"quoted\".vhd", "--json"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"ok\":true,\"link\":\"" + Path("a.ktl") +
                         "\",\"target\":\"x \\\"quoted\\\".vhd\",\"kind\":\"text\"}\n");
  EXPECT_EQ(Run({"readlink", "a.ktl", "--json"}).out,
            "{\"ok\":true,\"link\":\"" + Path("a.ktl") + "\",\"text\":\"x \\\"quoted\\\".vhd\"}\n");
  EXPECT_EQ(Run({"resolve", "a.ktl", "--json"}).out,
            "{\"ok\":true,\"path\":\"" + Path("a.ktl") + "\",\"resolved\":\"" +
                Path("x \\\"quoted\\\".vhd") + "\",\"followed_by_disk_commands\":true}\n");
}

TEST_F(CliTest, JunctionNamesTheTargetsFullPath) {
  const std::string lacks = ktvhd_test::JunctionsLack(folder_);
  if (!lacks.empty()) GTEST_SKIP() << lacks;
  const ToolRun made = Run({"link", "disks.ktl", "target", "--junction"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(IsFolder(Path("disks.ktl")));
  EXPECT_EQ(Run({"readlink", "disks.ktl"}).out, Path("target") + "\n");
  EXPECT_EQ(Run({"resolve", "disks.ktl"}).out, Path("target") + "\n");

  // A junction never replaces what is there.
  const ToolRun again = Run({"link", "disks.ktl", "elsewhere", "--junction"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("ktvhd link: cannot create the junction " + Path("disks.ktl") +
                           ": MakeLink failed with error "),
            std::string::npos)
      << again.err;
  EXPECT_EQ(Run({"readlink", "disks.ktl"}).out, Path("target") + "\n");
}

struct LinkFailure {
  std::string name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  std::string file_content;       // written to "file" first unless empty
  std::string expected;           // in the error message, "@" as above
};
void PrintTo(const LinkFailure& failure, std::ostream* out) { *out << failure.name; }

class LinkFailureTest : public CliTest, public ::testing::WithParamInterface<LinkFailure> {
 protected:
  std::string Expand(const std::string& text) const {
    std::string expanded;
    for (char c : text) expanded += c == '@' ? folder_ : std::string(1, c);
    return expanded;
  }
};

TEST_P(LinkFailureTest, ExitsWithOneAndExplainsTheErrorNumber) {
  if (!GetParam().file_content.empty()) WriteBytes(Path("file"), GetParam().file_content);
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(Expand(arg));
  const ToolRun run = Run(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(Expand(GetParam().expected)), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("no description is known"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFailureTest,
    ::testing::Values(
        LinkFailure{
            "ReadMissingLink",
            {"readlink", "missing.ktl"},
            "",
            "ktvhd readlink: cannot read the link @/missing.ktl: ReadLink failed with error 2 "
            "(ERROR_FILE_NOT_FOUND): the file does not exist"},
        LinkFailure{
            "ResolveMissingLink",
            {"resolve", "missing.ktl"},
            "",
            "ktvhd resolve: cannot resolve the link @/missing.ktl: KTVHD_ReparseLink failed with "
            "error 2 (ERROR_FILE_NOT_FOUND)"},
        LinkFailure{
            "ResolveInMissingFolder",
            {"resolve", "nowhere/a.ktl"},
            "",
            "cannot resolve the link @/nowhere/a.ktl: KTVHD_ReparseLink failed with error 3 "
            "(ERROR_PATH_NOT_FOUND)"},
        LinkFailure{
            "ReadFileTooLargeForALink",
            {"readlink", "file"},
            std::string(1024, 'x'),
            "cannot read the link @/file: ReadLink failed with error 8 (ERROR_NOT_ENOUGH_MEMORY): "
            "not enough memory, or the text does not fit its buffer"},
        LinkFailure{
            "WriteLinkIntoMissingFolder",
            {"link", "nowhere/a.ktl", "b.vhd"},
            "",
            "ktvhd link: cannot write the link @/nowhere/a.ktl: MakeLink failed with error 3 "
            "(ERROR_PATH_NOT_FOUND)"},
        LinkFailure{"TargetTooLong",
                    {"link", "a.ktl", std::string(260, 't')},
                    "",
                    "cannot write the link @/a.ktl: error 206 (ERROR_FILENAME_EXCED_RANGE): the "
                    "file name or "
                    "path is too long (260 characters; at most 259 fit)"},
        LinkFailure{"NameNotUtf8",
                    {"readlink", "bad\xFF.ktl"},
                    "",
                    "error 123 (ERROR_INVALID_NAME): the file name, folder name or volume label is "
                    "not valid"}),
    [](const ::testing::TestParamInfo<LinkFailure>& info) { return info.param.name; });

TEST_F(CliTest, EmptyLinkIsNotResolvable) {
  WriteBytes(Path("empty.ktl"), "");
  const ToolRun run = Run({"resolve", "empty.ktl"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(
                "KTVHD_ReparseLink failed with error 0 (ERROR_SUCCESS): no error code was reported "
                "(the link is empty, or is a reparse point of another kind)"),
            std::string::npos)
      << run.err;
}

TEST_F(CliTest, LongestTargetIsAccepted) {
  const std::string target(259, 't');
  ASSERT_EQ(Run({"link", "a.ktl", target}).exit_code, 0);
  EXPECT_EQ(ReadBytes(Path("a.ktl")).size(), 518u);
  EXPECT_EQ(Run({"readlink", "a.ktl"}).out, target + "\n");
}

}  // namespace
}  // namespace ktvhd_cli_test
