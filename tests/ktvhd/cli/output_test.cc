// Where output goes and how it looks: results alone on standard output, the
// library's lines and then the tool's message on standard error, colour only
// on a terminal.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

const char kEscape = '\033';

const char kMissingMessage[] =
    ": KTVHD_GetGUID failed with error 2 (ERROR_FILE_NOT_FOUND): the file does not exist\n";

TEST_F(CliTest, LibraryLinesGoToStandardErrorBeforeTheMessage) {
  const ToolRun run = Run({"info", "missing.vhd"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "[KT-VHD]OpenVirtualDisk(" + Path("missing.vhd") +
                         ") error(2)\n[KT-VHD]_KTVHD_Open(" + Path("missing.vhd") +
                         ") error\nktvhd info: cannot read the identifier of " +
                         Path("missing.vhd") + kMissingMessage);
}

TEST_F(CliTest, QuietHidesTheLibraryLinesAndKeepsTheMessage) {
  // Before the command name too, and in one letter.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "missing.vhd", "--quiet"},
        {"--quiet", "info", "missing.vhd"}, {"info", "-q", "missing.vhd"},
        {"-q", "info", "missing.vhd"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "ktvhd info: cannot read the identifier of " + Path("missing.vhd") + kMissingMessage);
  }
}

TEST_F(CliTest, QuietTakesNoValue) {
  const ToolRun run = Run({"info", "missing.vhd", "--quiet=yes"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--quiet takes no value"), std::string::npos) << run.err;
}

// Standard output must parse as one JSON document, as a script reads it.
void ExpectOneJsonDocument(const std::string& folder, const std::string& out) {
  if (!ktvhd_test::HaveTool("python3"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "python3 is not installed";
  const std::string file = folder + "/out.json";
  WriteBytes(file, out);
  EXPECT_EQ(std::system(("python3 -m json.tool '" + file + "' >/dev/null").c_str()), 0) << out;
}

TEST_F(CliTest, JsonOutputIsOneDocumentWhateverTheLibraryPrints) {
  CREATE_BASE("base.vhd");
  const ToolRun base = Run({"info", "base.vhd", "--json", "--verbose"});
  EXPECT_EQ(base.exit_code, 0);
  EXPECT_NE(base.err.find("[KT-VHD]"), std::string::npos) << "the library's line is shown";
  ExpectOneJsonDocument(folder_, base.out);
  const ToolRun before = Run({"--output=json", "info", "base.vhd"});
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_EQ(before.out, Run({"info", "base.vhd", "--json"}).out);
  ExpectOneJsonDocument(folder_, before.out);
  const ToolRun missing = Run({"info", "missing.vhd", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  ExpectOneJsonDocument(folder_, missing.out);
}

// A file name that is not UTF-8 (Latin-1's "\xE9", a lone "\xFF", an
// overlong "/", a surrogate) still gives JSON, which must be UTF-8: each
// byte of no character is U+FFFD there, in results and in error documents
// alike, while real characters stay and the messages on standard error show
// the name as it is.
TEST_F(CliTest, JsonOfANameThatIsNotUtf8IsStillUtf8) {
  const std::string name = "caf\xE9-\xFF-\xC0\xAF-\xED\xA0\x80-\xC3\xA9.vhd";
  const std::string shown =
      "caf\\ufffd-\\ufffd-\\ufffd\\ufffd-\\ufffd\\ufffd\\ufffd-\xC3\xA9.vhd";
  const std::vector<std::vector<std::string>> commands = {
      {"create", name, "--size", "3M", "--json"},  // through the engine: made
      {"check", name, "--json"},
      {"map", name, "--json"},
      {"info", name, "--json"},                    // the library refuses the name
      {"create", "x\xFF.vhd", "--size", "4", "--json"},
      {"set-id", name, "--json"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    const ToolRun run = Run(command);
    EXPECT_EQ(run.out.find('\xFF'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\xE9-"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(command[1] == name ? shown : "x\\ufffd.vhd"), std::string::npos)
        << run.out;
    ExpectOneJsonDocument(folder_, run.out);
  }
}

TEST_F(CliTest, PipesGetPlainText) {
  ToolOptions options;
  options.environment = {{"TERM", "xterm"}};
  options.unset = {"NO_COLOR"};
  const ToolRun run = Run({"info", "missing.vhd"}, options);
  EXPECT_EQ(run.err.find(kEscape), std::string::npos);
  EXPECT_EQ(run.out.find(kEscape), std::string::npos);
}

struct TerminalCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> unset;
  bool colour;
};
void PrintTo(const TerminalCase& terminal, std::ostream* out) { *out << terminal.name; }

class TerminalTest : public CliTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalTest, ColourOnlyWhereTheEnvironmentAllowsIt) {
  ToolOptions options;
  options.environment = GetParam().environment;
  options.unset = GetParam().unset;
  options.terminal = true;
  const ToolRun run = Run({"info", "missing.vhd"}, options);
  EXPECT_EQ(run.exit_code, 1);
  // The message is there either way; only its colour differs.
  EXPECT_NE(run.out.find("KTVHD_GetGUID failed with error 2 (ERROR_FILE_NOT_FOUND)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find(kEscape) != std::string::npos, GetParam().colour) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTest,
    ::testing::Values(TerminalCase{"Terminal", {{"TERM", "xterm"}}, {"NO_COLOR"}, true},
                      TerminalCase{"NoColorSet", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, false},
                      TerminalCase{"DumbTerminal", {{"TERM", "dumb"}}, {"NO_COLOR"}, false}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

TEST_F(CliTest, ArgumentsThatAreNotUtf8AreRefusedWithTheInvalidNameError) {
  const ToolRun run = Run({"info", "disk\xC0\xAF.vhd"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(
      run.err.find(
          "cannot read the identifier of " + Path("disk\xC0\xAF.vhd") +
          ": error 123 (ERROR_INVALID_NAME): the file name, folder name or volume label is not "
          "valid (\"" +
          Path("disk\xC0\xAF.vhd") + "\" is not UTF-8 text)"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "") << "refused before any library call";
}

TEST_F(CliTest, RelativePathsReachTheLibraryAbsoluteAndFolded) {
  const ToolRun run = Run({"info", "./sub/../missing.vhd"});
  EXPECT_NE(run.err.find("[KT-VHD]OpenVirtualDisk(" + Path("missing.vhd") + ") error(2)"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace ktvhd_cli_test
