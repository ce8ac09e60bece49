// The bash completion as a user meets it: bash sources the script ktvhd
// writes, the words typed so far go into COMP_WORDS, and what the
// completion function leaves in COMPREPLY is what the shell offers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

// Sources `ktvhd help --completion` ($0 is the tool) and completes the
// words given after it, the last being the one under the cursor.
const char* const kCompleteScript =
    "eval \"$(\"$0\" help --completion)\" || exit 3\n"
    "COMP_WORDS=(ktvhd \"$@\")\n"
    "COMP_CWORD=$#\n"
    "_ktvhd\n"
    "for word in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$word\"; done\n";

struct CompletionCase {
  std::string name;
  std::vector<std::string> words;    // after "ktvhd"; the last one is being completed
  std::vector<std::string> offered;  // COMPREPLY, in any order
};

void PrintTo(const CompletionCase& completion, std::ostream* out) { *out << completion.name; }

class CompletionTest : public CliTest, public ::testing::WithParamInterface<CompletionCase> {
 protected:
  void SetUp() override {
    if (!ktvhd_test::HaveTool("bash"))
      GTEST_SKIP() << ktvhd_test::kNeedsTool << "bash is not installed";
    for (const char* name : {"my disk.vhd", "base.VHD", "base.ktl", "notes.txt", "raw.img"})
      WriteBytes(Path(name), "");
    ASSERT_EQ(mkdir(Path("sub folder").c_str(), 0755), 0);
  }

  std::vector<std::string> Complete(const std::vector<std::string>& words) const {
    ToolOptions options;
    options.launcher = {"/usr/bin/env", "bash", "-c", kCompleteScript};
    const ToolRun run = Run(words, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> offered;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) offered.push_back(line);
    std::sort(offered.begin(), offered.end());
    return offered;
  }
};

TEST_P(CompletionTest, OffersWhatTheCommandTakesThere) {
  std::vector<std::string> expected = GetParam().offered;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Complete(GetParam().words), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionTest,
    ::testing::Values(
        // A disk: disks, links and folders, each name whole.
        CompletionCase{"disk", {"info", ""}, {"my disk.vhd", "base.VHD", "base.ktl", "sub folder"}},
        CompletionCase{"disk_with_space", {"info", "my"}, {"my disk.vhd"}},
        CompletionCase{"disk_escaped", {"check", "my\\ d"}, {"my disk.vhd"}},
        CompletionCase{"disk_quoted", {"check", "\"my d"}, {"my disk.vhd"}},
        // No disk or link matches: every file that does.
        CompletionCase{"not_a_disk", {"info", "n"}, {"notes.txt"}},
        CompletionCase{"convert_source", {"convert", "r"}, {"raw.img"}},
        // A new file: every file.
        CompletionCase{
            "new_file",
            {"convert", "raw.img", ""},
            {"my disk.vhd", "base.VHD", "base.ktl", "notes.txt", "raw.img", "sub folder"}},
        CompletionCase{"type", {"convert", "a", "b", "--type", ""}, {"dynamic", "fixed"}},
        CompletionCase{"type_after_equals", {"convert", "a", "b", "--type", "=", "f"}, {"fixed"}},
        CompletionCase{"format", {"convert", "a", "b", "--format", ""}, {"vhd", "raw"}},
        CompletionCase{"source_format", {"convert", "-f", "r"}, {"raw"}},
        // An option's value is no argument: after "--type fixed" comes DST.
        CompletionCase{
            "after_a_value", {"convert", "--type", "fixed", "raw.img", "n"}, {"notes.txt"}},
        CompletionCase{
            "parent", {"create", "child.vhd", "--parent", "b"}, {"base.VHD", "base.ktl"}},
        CompletionCase{"size", {"create", "d.vhd", "--size", ""}, {}},
        CompletionCase{"folder", {"serve", "base.vhd", "--children", ""}, {"sub folder"}},
        CompletionCase{"help_command", {"help", "co"}, {"compact", "convert"}},
        CompletionCase{"command", {"re"}, {"readlink", "resolve", "repair", "resize"}},
        CompletionCase{"after_a_global_option", {"--json", "in"}, {"info"}},
        CompletionCase{"options", {"check", "--d"}, {"--deep"}},
        CompletionCase{"no_more_arguments", {"info", "base.vhd", ""}, {}}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ktvhd_cli_test
