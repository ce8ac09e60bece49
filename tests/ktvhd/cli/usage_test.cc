// Bad usage exits with 2 and says what was wrong; help is there for every
// command and says where the library's diagnostic lines go.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

const char* const kCommands[] = {"create",  "link",       "readlink", "resolve",       "info",
                                 "attach",  "detach",     "list",     "is-vhd-device", "merge",
                                 "compact", "set-parent", "set-id",   "demo",          "help"};

struct UsageCase {
  std::string name;  // the case's name in the test's name
  std::vector<std::string> args;
  std::string complaint;
};
void PrintTo(const UsageCase& usage, std::ostream* out) { *out << usage.name; }

class UsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, ExitsWithTwoNamesTheProblemAndTouchesNothing) {
  const ToolRun run = Run(GetParam().args);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find(GetParam().complaint), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
  bool json = false;
  for (const std::string& arg : GetParam().args) json = json || arg.rfind("--json", 0) == 0;
  // help prints no JSON, and takes no --json.
  if (json && GetParam().args[0] != "help") {
    // Asked for JSON, a script gets one document saying what was wrong.
    EXPECT_EQ(run.out.rfind("{\"ok\":false,\"command\":", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\"error\":{\"usage\":\"" + GetParam().complaint), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(",\"exit_status\":2}\n"), std::string::npos) << run.out;
  } else {
    EXPECT_EQ(run.out, "");
  }
  // Refused before any library call: nothing was created in the folder.
  EXPECT_FALSE(Exists(Path("d.vhd")));
  EXPECT_FALSE(Exists(Path("a.ktl")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        UsageCase{"UnknownCommand", {"frobnicate"}, "unknown command frobnicate"},
        UsageCase{"UnknownGlobalOption", {"--frobnicate"}, "unknown option --frobnicate"},
        UsageCase{"CreateWithoutDisk", {"create"}, "missing DISK"},
        UsageCase{"CreateWithoutSizeOrParent",
                  {"create", "d.vhd"},
                  "give SIZE (or --size SIZE) for a base disk, or --parent PARENT"},
        UsageCase{"CreateSizeNotANumber",
                  {"create", "d.vhd", "--size", "abc"},
                  "--size takes whole sectors"},
        UsageCase{
            "CreateSizeZero", {"create", "d.vhd", "--size", "0"}, "--size takes whole sectors"},
        // The limits of a dynamic disk: 3 MiB to 2040 GiB, whatever the form.
        UsageCase{"CreateSizeBelowTheSmallest",
                  {"create", "d.vhd", "--size", "1"},
                  "--size takes whole sectors (a multiple of 512 bytes) from 3 MiB to 2040 GiB"},
        UsageCase{"CreateBareSmallNumber",
                  {"create", "d.vhd", "--size", "2"},
                  "bare number of mebibytes, not \"2\""},
        UsageCase{"CreateBareLargeNumber",
                  {"create", "d.vhd", "--size", "2088961"},
                  "bare number of mebibytes, not \"2088961\""},
        UsageCase{"CreateSizeArgumentBelowTheSmallest",
                  {"create", "d.vhd", "2M"},
                  "SIZE takes whole sectors"},
        UsageCase{"CreateSizeArgumentPastTheLargest",
                  {"create", "d.vhd", "2041G"},
                  "SIZE takes whole sectors"},
        UsageCase{"CreateSizeGivenTwoWays",
                  {"create", "d.vhd", "4M", "--size", "4M"},
                  "give the size once"},
        UsageCase{"CreateSizeArgumentAndParent",
                  {"create", "d.vhd", "4M", "--parent", "p.vhd"},
                  "not both"},
        UsageCase{"CreateSizePastThirtyTwoBits",
                  {"create", "d.vhd", "--size", "4294967296"},
                  "--size takes whole sectors"},
        UsageCase{"CreateSizeNegative",
                  {"create", "d.vhd", "--size", "-5"},
                  "--size takes whole sectors"},
        UsageCase{
            "CreateSizeWithoutValue", {"create", "d.vhd", "--size"}, "--size needs a value (SIZE)"},
        UsageCase{"CreateSizeTwice",
                  {"create", "d.vhd", "--size", "1", "--size", "2"},
                  "--size is given twice"},
        UsageCase{"CreateSizeAndParent",
                  {"create", "d.vhd", "--size", "1", "--parent", "p.vhd"},
                  "not both"},
        UsageCase{"CreateMisspelledOption", {"create", "d.vhd", "--siz=1"}, "unknown option --siz"},
        UsageCase{"LinkWithoutTarget", {"link", "a.ktl"}, "missing TARGET"},
        UsageCase{"LinkExtraArgument", {"link", "a.ktl", "b", "c"}, "unexpected argument 'c'"},
        UsageCase{"LinkFlagWithValue",
                  {"link", "a.ktl", "b", "--junction=yes"},
                  "--junction takes no value"},
        UsageCase{"ReadlinkWithoutLink", {"readlink"}, "missing LINK"},
        UsageCase{"InfoEmptyArgument", {"info", ""}, "an argument is empty"},
        UsageCase{"InfoJsonWithValue", {"info", "d.vhd", "--json=1"}, "--json takes no value"},
        UsageCase{
            "JsonCreateWithoutSize", {"--json", "create", "d.vhd"}, "give SIZE (or --size SIZE)"},
        UsageCase{"JsonCreateSizeBelowTheSmallest",
                  {"create", "d.vhd", "--json", "--size", "1"},
                  "--size takes whole sectors"},
        UsageCase{"JsonUnknownCommand", {"--json", "frobnicate"}, "unknown command frobnicate"},
        UsageCase{"InfoUnknownOutput",
                  {"info", "d.vhd", "--output=yaml"},
                  "--output takes json or human"},
        UsageCase{
            "MergeDepthZero", {"merge", "d.vhd", "--depth", "0"}, "--depth takes a whole number"},
        UsageCase{"MergeDepthTooLarge",
                  {"merge", "d.vhd", "--depth", "4294967295"},
                  "--depth takes a whole number"},
        UsageCase{"MergeDepthNotANumber",
                  {"merge", "d.vhd", "--depth", "two"},
                  "--depth takes a whole number"},
        UsageCase{"SetParentWithoutParent", {"set-parent", "d.vhd"}, "missing PARENT"},
        UsageCase{"SetIdNotAnIdentifier",
                  {"set-id", "d.vhd", "not-an-identifier"},
                  "is not an identifier"},
        UsageCase{"SetIdInBraces",
                  {"set-id", "d.vhd", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
                  "is not an identifier"},
        UsageCase{"SetIdOneDigitShort",
                  {"set-id", "d.vhd", "6B29FC40-CA47-1067-B31D-00DD010662D"},
                  "is not an identifier"},
        UsageCase{"SetIdOneCharacterLong",
                  {"set-id", "d.vhd", "6B29FC40-CA47-1067-B31D-00DD010662DAX"},
                  "is not an identifier"},
        UsageCase{"SetIdWrongSeparator",
                  {"set-id", "d.vhd", "6B29FC40xCA47-1067-B31D-00DD010662DA"},
                  "is not an identifier"},
        UsageCase{"IsVhdDeviceUnknownOption",
                  {"is-vhd-device", "/dev/null", "--volume"},
                  "unknown option --volume"},
        UsageCase{"HelpUnknownCommand", {"help", "nosuch"}, "unknown command nosuch"},
        UsageCase{"HelpJson", {"help", "--json"}, "unknown option --json"},
        UsageCase{"HelpCommandMarkdown",
                  {"help", "create", "--markdown"},
                  "--markdown prints the whole manual"},
        UsageCase{"HelpCommandMan", {"help", "create", "--man"}, "--man prints the whole manual"},
        UsageCase{"HelpTwoFormats",
                  {"help", "--man", "--completion"},
                  "give one of --markdown, --man and --completion"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A command's help is its own: its usage, options and examples. What every
// command shares (the library's diagnostic lines, the exit statuses) is said
// once, in the overview, and each command's help points there; a command
// with statuses of its own (check) names them.
TEST_F(CliTest, EveryCommandHasHelpOfItsOwnAndTheSharedBlocksAreInTheOverview) {
  const std::string shared_exit = "Exit status:\n  0 when the command did its job";
  const ToolRun overview = Run({"--help"});
  EXPECT_EQ(Occurrences(overview.out, "\nDiagnostics:\n  "), 1u) << overview.out;
  EXPECT_NE(overview.out.find("[KT-VHD]"), std::string::npos);
  EXPECT_EQ(Occurrences(overview.out, shared_exit), 1u) << overview.out;
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const ToolRun run = Run({command, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string("Usage: ktvhd ") + command, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n  -q, --quiet "), std::string::npos);
    EXPECT_NE(run.out.find(std::string("\nExamples:\n  ktvhd ") + command), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Diagnostics:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(shared_exit), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Run \"ktvhd --help\" for what every command shares"), std::string::npos)
        << run.out;
    // "help COMMAND" and "-h" show the same text.
    EXPECT_EQ(Run({"help", command}).out, run.out);
    EXPECT_EQ(Run({command, "-h"}).out, run.out);
  }
  EXPECT_NE(Run({"check", "--help"}).out.find("\nExit status:\n  0 when the chain was checked"),
            std::string::npos);
}

TEST_F(CliTest, HelpWinsOverOtherwiseBadArguments) {
  const ToolRun run = Run({"create", "--size", "abc", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("Usage: ktvhd create DISK SIZE", 0), 0u) << run.out;
}

TEST_F(CliTest, ReportingCommandsOfferJsonInTheirHelp) {
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const std::string help = Run({command, "--help"}).out;
    const bool offers_json = help.find("\n  --json ") != std::string::npos;
    EXPECT_EQ(offers_json, std::string(command) != "help");
  }
}

TEST_F(CliTest, OverviewListsEveryCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    for (const char* command : kCommands) {
      EXPECT_NE(run.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    EXPECT_NE(run.out.find("[KT-VHD]"), std::string::npos);
  }
}

TEST_F(CliTest, VersionIsPrinted) {
  const ToolRun run = Run({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("ktvhd ", 0), 0u);
}

TEST_F(CliTest, TheManPageAndTheCompletionCoverEveryCommandAndOption) {
  const ToolRun man = Run({"help", "--man"});
  ASSERT_EQ(man.exit_code, 0) << man.err;
  EXPECT_EQ(man.out.rfind(".TH KTVHD 1 ", 0), 0u) << man.out.substr(0, 80);
  const ToolRun completion = Run({"help", "--completion"});
  ASSERT_EQ(completion.exit_code, 0) << completion.err;
  EXPECT_NE(completion.out.find("\ncomplete -o filenames -F _ktvhd ktvhd\n"), std::string::npos);
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    std::string name_in_roff;
    for (const char* c = command; *c != '\0'; ++c)
      name_in_roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
    EXPECT_NE(man.out.find(".SS \"ktvhd " + name_in_roff + "\"\n"), std::string::npos);
    EXPECT_NE(
        completion.out.find(std::string("\n    ") + command + ")\n      options=\"--help --quiet"),
        std::string::npos);
    // Every option the help screen lists is in both.
    const std::string help = Run({command, "--help"}).out;
    for (size_t at = help.find("\n  --"); at != std::string::npos;
         at = help.find("\n  --", at + 1)) {
      const std::string option = help.substr(at + 3, help.find_first_of(" \n", at + 3) - at - 3);
      std::string in_roff;
      for (char c : option) in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(man.out.find(".B " + in_roff), std::string::npos) << option;
      EXPECT_NE(completion.out.find(" " + option), std::string::npos) << option;
    }
  }
}

TEST_F(CliTest, CommittedManualIsTheCurrentHelpText) {
  std::ifstream committed_file(KTVHD_MANUAL_PATH, std::ios::binary);
  ASSERT_TRUE(committed_file.good()) << KTVHD_MANUAL_PATH << " is missing";
  const std::string committed((std::istreambuf_iterator<char>(committed_file)),
                              std::istreambuf_iterator<char>());
  const ToolRun run = Run({"help", "--markdown"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(committed == run.out) << "docs/ktvhd.md is out of date: rebuild it with `cmake "
                                       "--build <build folder> --target ktvhd-docs`";
  for (const char* command : kCommands) {
    EXPECT_NE(committed.find(std::string("### ktvhd ") + command + "\n"), std::string::npos)
        << command;
  }
}

}  // namespace
}  // namespace ktvhd_cli_test
