// -p / --progress on merge, compact, convert and check --deep: progress
// lines on standard error (plain lines off a terminal, one line redrawn on
// one), standard output and --json as without it.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace ktvhd_cli_test {
namespace {

// 16 MiB, data in every other MiB.
std::string RawImage() {
  std::string bytes(16u << 20, '\0');
  for (size_t mib = 0; mib < 16; mib += 2) {
    for (size_t i = 0; i < (1u << 20); i += 512)
      bytes[(mib << 20) + i] = static_cast<char>(mib + 1);
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

const std::regex kProgressLine(
    R"(([a-z]+): +([0-9]+)% [0-9.]+ (B|KiB|MiB|GiB) / [0-9.]+ (B|KiB|MiB|GiB)(, [0-9.]+ (B|KiB|MiB|GiB)/s)?)");

// Every line a progress line of the command, the percent never going
// down, the last at 100 %; returns how many.
size_t ExpectProgressLines(const std::vector<std::string>& lines, const std::string& label) {
  int previous = -1;
  for (const std::string& line : lines) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, kProgressLine)) << "[" << line << "]";
    if (match.empty()) continue;
    EXPECT_EQ(match[1].str(), label) << line;
    const int percent = std::stoi(match[2].str());
    EXPECT_GE(percent, previous) << line;
    previous = percent;
  }
  EXPECT_EQ(previous, 100) << "the last line is at 100 %";
  return lines.size();
}

class ProgressTest : public CliTest {
 protected:
  struct Command {
    const char* label;
    std::vector<std::string> args;
    // Puts the files the command starts from in place, the same each time.
    std::function<void()> prepare;
  };

  std::vector<Command> Commands() {
    return {
        {"merge", {"merge", "child.vhd"}, [this] { MakeChain(); }},
        {"compact", {"compact", "base.vhd"}, [this] { MakeBase(); }},
        {"convert",
         {"convert", "source.raw", "out.vhd"},
         [this] {
           std::remove(Path("out.vhd").c_str());
           WriteBytes(Path("source.raw"), RawImage());
         }},
        {"check", {"check", "base.vhd", "--deep"}, [this] { MakeBase(); }},
        // Growing writes the table's new entries.
        {"resize",
         {"resize", "base.vhd", "64M"},
         [this] {
           std::remove(Path("child.vhd").c_str());
           MakeBase();
         }},
    };
  }

  // base.vhd: the raw image converted, byte for byte the same each time.
  void MakeBase() {
    if (base_bytes_.empty()) {
      WriteBytes(Path("source.raw"), RawImage());
      ASSERT_EQ(Run({"convert", "source.raw", "base.vhd"}).exit_code, 0);
      base_bytes_ = ReadBytes(Path("base.vhd"));
    }
    WriteBytes(Path("base.vhd"), base_bytes_);
  }
  void MakeChain() {
    MakeBase();
    std::remove(Path("child.vhd").c_str());
    ASSERT_EQ(Run({"create", "child.vhd", "--parent", "base.vhd"}).exit_code, 0);
  }

  std::string base_bytes_;
};

TEST_F(ProgressTest, LinesOnStandardErrorAndTheSameResults) {
  for (const Command& command : Commands()) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(command.label) + (json ? " --json" : ""));
      std::vector<std::string> args = command.args;
      if (json) args.push_back("--json");
      command.prepare();
      const ToolRun plain = Run(args);
      ASSERT_EQ(plain.exit_code, 0) << plain.err;
      std::vector<std::string> with_progress = args;
      with_progress.push_back(json ? "--progress" : "-p");
      command.prepare();
      const ToolRun run = Run(with_progress);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, plain.out) << "standard output is unchanged";
      // Where this machine cannot attach (no root), compaction says its
      // read-only attachment failed and goes on without it.
      if (std::string(command.label) == "compact" && !ktvhd_test::AttachLacks().empty()) {
        EXPECT_EQ(plain.err.rfind("[KT-VHD]AttachVirtualDisk(", 0), 0u) << plain.err;
      } else {
        EXPECT_EQ(plain.err, "");
      }
      // Not on a terminal: plain lines, at most one per 5 %.
      const size_t lines = ExpectProgressLines(Lines(run.err), command.label);
      EXPECT_LE(lines, 21u);
    }
  }
}

TEST_F(ProgressTest, OnATerminalOneLineIsRedrawnInPlace) {
  ToolOptions terminal;
  terminal.terminal = true;
  for (const Command& command : Commands()) {
    SCOPED_TRACE(command.label);
    command.prepare();
    std::vector<std::string> args = command.args;
    args.push_back("-p");
    const ToolRun run = Run(args, terminal);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // Each drawing starts at the line's start and clears what an older,
    // longer one left; the result follows on a line of its own.
    const size_t last_draw = run.out.rfind(std::string("\r") + command.label + ":");
    ASSERT_NE(last_draw, std::string::npos) << run.out;
    const size_t end = run.out.find("\033[K", last_draw);
    ASSERT_NE(end, std::string::npos) << run.out;
    const std::string last = run.out.substr(last_draw + 1, end - last_draw - 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(last, match, kProgressLine)) << last;
    EXPECT_EQ(match[2].str(), "100");
    // The terminal shows a newline as "\r\n".
    EXPECT_EQ(run.out.compare(end, 5, "\033[K\r\n"), 0) << "the line ends with its newline";
  }
}

TEST_F(ProgressTest, AFailureEndsWithoutTheHundredPercentLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"merge", "missing.vhd", "-p"}, "ktvhd merge: cannot merge "},
      {{"compact", "missing.vhd", "-p"}, "ktvhd compact: cannot compact "},
      {{"convert", "missing.raw", "out.vhd", "-p"}, "ktvhd convert: cannot convert "},
      {{"check", "missing.vhd", "--deep", "-p"}, "ktvhd check: cannot check "},
      {{"resize", "missing.vhd", "64M", "-p"}, "ktvhd resize: cannot resize "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("100%"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // The service names its own call.
  EXPECT_NE(Run({"merge", "missing.vhd", "-p"}).err.find("OpenVirtualDisk failed with error 2"),
            std::string::npos);
  const ToolRun shallow = Run({"check", "missing.vhd", "-p"});
  EXPECT_EQ(shallow.exit_code, 2) << "--progress goes with --deep";
}

}  // namespace
}  // namespace ktvhd_cli_test
