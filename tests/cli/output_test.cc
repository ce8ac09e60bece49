// Where output goes and how it looks: the library's lines on standard
// output in call order, errors on standard error, colour only on a terminal.
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

const char kEscape = '\033';

TEST_F(CliTest, LibraryLinesReachStandardOutputInOrderAndErrorsStandardError) {
  const ToolRun run = Run({"info", "missing.vhd"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "[KT-VHD]OpenVirtualDisk(" + Path("missing.vhd") + ") error(2)\n[KT-VHD]_KTVHD_Open(" +
                         Path("missing.vhd") + ") error\n");
  EXPECT_EQ(run.err, "ktvhd info: cannot read the identifier of " + Path("missing.vhd") +
                         ": KTVHD_GetGUID failed with error 2 (ERROR_FILE_NOT_FOUND): the file does not exist\n");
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

class TerminalTest : public CliTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalTest, ColourOnlyWhereTheEnvironmentAllowsIt) {
  ToolOptions options;
  options.environment = GetParam().environment;
  options.unset = GetParam().unset;
  options.terminal = true;
  const ToolRun run = Run({"info", "missing.vhd"}, options);
  EXPECT_EQ(run.exit_code, 1);
  // The message is there either way; only its colour differs.
  EXPECT_NE(run.out.find("KTVHD_GetGUID failed with error 2 (ERROR_FILE_NOT_FOUND)"), std::string::npos) << run.out;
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
  EXPECT_NE(run.err.find("cannot read the identifier of " + Path("disk\xC0\xAF.vhd") +
                         ": error 123 (ERROR_INVALID_NAME): the file name, folder name or volume label is not "
                         "valid (\"" + Path("disk\xC0\xAF.vhd") + "\" is not UTF-8 text)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "") << "refused before any library call";
}

TEST_F(CliTest, RelativePathsReachTheLibraryAbsoluteAndFolded) {
  const ToolRun run = Run({"info", "./sub/../missing.vhd"});
  EXPECT_NE(run.out.find("[KT-VHD]OpenVirtualDisk(" + Path("missing.vhd") + ") error(2)"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace ktvhd_cli_test
