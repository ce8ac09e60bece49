// ktvhd info: what the files say (type, sizes, blocks, creation, creator)
// and the chain level by level with each child's record of its parent, as
// text and JSON; over disks with known identifiers and time stamps, and one
// qemu-img made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/fault_injection.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"
#include "vhd_env/default_env.h"

namespace ktvhd_test {

using vhd_test::FaultInjectingEnv;
using vhd_test::FileSize;
using vhd_test::MakeDisk;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

constexpr int64_t kBaseCreated = 1797984000;   // 2026-12-23T00:00:00Z
constexpr int64_t kBaseModified = 1797987600;  // 2026-12-23T01:00:00Z
constexpr int64_t kChildCreated = 1797991323;  // 2026-12-23T02:02:03Z
// The child's structures: footer copy, header, table, two locators in slots
// of 1 KiB, footer; one block with its bitmap.
constexpr uint64_t kChildUsed = 512 + 1024 + 512 + 2 * 1024 + 512 + 512 + (2 << 20);
constexpr char kBaseId[] = "6B29FC40-CA47-1067-B31D-00DD010662DA";
constexpr char kChildId[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";

vhd::UniqueId IdOf(const std::string& text) {
  vhd::GuidFields f;
  unsigned d4[8];
  std::sscanf(text.c_str(), "%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x", &f.data1, &f.data2, &f.data3,
              &d4[0], &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
  for (int i = 0; i < 8; ++i) f.data4[i] = static_cast<uint8_t>(d4[i]);
  return vhd::UniqueIdOf(f);
}

// What the host file system has allocated for path, as stat counts it.
uint64_t HostAllocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// "2052 KiB (2101248 bytes)" or "2.0 MiB (...)": bytes in the unit that
// bytes and other (the pair's other figure, both over 1 MiB or both
// under) share, as info shows a pair.
std::string Figure(uint64_t bytes, uint64_t other) {
  const std::string count = " (" + std::to_string(bytes) + " bytes)";
  if (std::min(bytes, other) < (1u << 20)) {
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB" + count;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    return text + count;
  }
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB" + count;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  return text + count;
}

void SetModified(const std::string& path, int64_t unix_seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(unix_seconds), 0},
                                    {static_cast<time_t>(unix_seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void Create(const std::string& path, int64_t now, const vhd::ChainCreateOptions& options) {
  FaultInjectingEnv env(vhd_env::DefaultEnv());
  env.FixClock(now);
  std::unique_ptr<vhd::Chain> chain;
  ASSERT_EQ(vhd::Chain::Create(env, path, options, &chain), vhd::kOk) << path;
  ASSERT_EQ(chain->Close(), vhd::kOk);
}

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// base.vhd: dynamic, 8 MiB in 4 blocks, one written, created at
// kBaseCreated, last modified at kBaseModified; child.vhd over it, created
// at kChildCreated, one block written.
class InfoCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    child_ = dir_ / "child.vhd";
    vhd::ChainCreateOptions base;
    base.virtual_size = 8ull << 20;
    base.unique_id = IdOf(kBaseId);
    ASSERT_NO_FATAL_FAILURE(Create(base_, kBaseCreated, base));
    WriteThrough(base_, 4u << 20, Pattern(4096, 1));
    ASSERT_NO_FATAL_FAILURE(SetModified(base_, kBaseModified));
    vhd::ChainCreateOptions child;
    child.parent_path = base_;
    child.unique_id = IdOf(kChildId);
    ASSERT_NO_FATAL_FAILURE(Create(child_, kChildCreated, child));
    WriteThrough(child_, 0, Pattern(512, 2));
  }

  // The lines info prints after the library's own (attached: ...).
  std::vector<std::string> FileLines(const ToolRun& run) {
    std::vector<std::string> lines = Lines(run.out);
    size_t attached = 0;
    while (attached < lines.size() && lines[attached].rfind("attached:", 0) != 0) ++attached;
    if (attached == lines.size()) return {};
    return std::vector<std::string>(lines.begin() + attached + 1, lines.end());
  }

  ScratchDir dir_;
  std::string base_;
  std::string child_;
};

TEST_F(InfoCommand, ShowsTheFilesFactsAndTheChainLevelByLevel) {
  const ToolRun run = RunKtvhd({"info", child_, "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const uint64_t child_size = FileSize(child_);
  // Two spare locator slots, and the room before the block that starts its
  // data on a 4 KiB page of the file.
  ASSERT_EQ(child_size, kChildUsed + 2 * 1024 + 1536);
  const std::vector<std::string> expected = {
      "type:               differencing",
      // A pair of figures shares one unit.
      "virtual size:       8 MiB (8388608 bytes)",
      "file size:          2.0 MiB (" + std::to_string(child_size) + " bytes)",
      "block size:         2 MiB (2097152 bytes)",
      // Copy, header, table, the two locators' slots of 1 KiB, footer; one
      // block and its bitmap (the two spare slots are not in use).
      "allocated:          " + Figure(kChildUsed, HostAllocated(child_)) +
          ": 1 of 4 blocks with their bitmaps, and the metadata",
      "disk size:          " + Figure(HostAllocated(child_), kChildUsed) +
          ": what the host file system has allocated for the file",
      "created:            2026-12-23T02:02:03Z",
      "creator:            \"win \" version 10.0 on Windows (\"Wi2k\")",
      "chain:              2 levels, down to a base disk",
      "level 0:            " + child_ + " (differencing)",
      "  identifier:       " + std::string(kChildId),
      "  created:          2026-12-23T02:02:03Z",
      "  parent:           " + std::string(kBaseId) + ", agrees with level 1",
      "  parent stamp:     2026-12-23T01:00:00Z, agrees with level 1's file",
      "level 1:            " + base_ + " (dynamic)",
      "  identifier:       " + std::string(kBaseId),
      "  created:          2026-12-23T00:00:00Z",
  };
  EXPECT_EQ(FileLines(run), expected) << run.out;
}

TEST_F(InfoCommand, ReportsTheSameAsJson) {
  const ToolRun run = RunKtvhd({"info", child_, "--json", "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string used = std::to_string(kChildUsed);
  const std::string base_used = std::to_string(512 + 1024 + 512 + 512 + 512 + (2 << 20));
  const std::string expected_tail =
      "\"attached\":false,\"device\":null,\"service_available\":true,\"type\":\"differencing\","
      "\"virtual_size\":8388608,\"file_size\":" +
      std::to_string(FileSize(child_)) +
      ",\"block_size\":2097152,\"block_count\":4,\"allocated_blocks\":1,\"allocated_bytes\":" +
      used + ",\"host_allocated_bytes\":" + std::to_string(HostAllocated(child_)) +
      ",\"created\":\"2026-12-23T02:02:03Z\",\"creator\":{\"application\":\"win \",\"version\":"
      "\"10.0\",\"host_os\":\"Wi2k\"},\"chain_complete\":true,\"chain\":[{\"level\":0,\"path\":\"" +
      child_ + "\",\"type\":\"differencing\",\"identifier\":\"" + kChildId +
      "\",\"created\":\"2026-12-23T02:02:03Z\",\"virtual_size\":8388608,\"file_size\":" +
      std::to_string(FileSize(child_)) + ",\"allocated_bytes\":" + used +
      ",\"parent_identifier\":\"" + kBaseId +
      "\",\"parent_identifier_agrees\":true,\"parent_timestamp\":\"2026-12-23T01:00:00Z\","
      "\"parent_modified\":\"2026-12-23T01:00:00Z\",\"parent_timestamp_agrees\":true},"
      "{\"level\":1,\"path\":\"" +
      base_ + "\",\"type\":\"dynamic\",\"identifier\":\"" + kBaseId +
      "\",\"created\":\"2026-12-23T00:00:00Z\",\"virtual_size\":8388608,\"file_size\":" +
      std::to_string(FileSize(base_)) + ",\"allocated_bytes\":" + base_used +
      ",\"parent_identifier\":null,\"parent_identifier_agrees\":null,\"parent_timestamp\":null,"
      "\"parent_modified\":null,\"parent_timestamp_agrees\":null}],"
      // qemu-img's names for the same facts.
      "\"filename\":\"" +
      child_ + "\",\"format\":\"vpc\",\"virtual-size\":8388608,\"actual-size\":" +
      std::to_string(HostAllocated(child_)) +
      ",\"cluster-size\":2097152,\"dirty-flag\":false,\"backing-filename\":\"" + base_ +
      "\",\"full-backing-filename\":\"" + base_ + "\",\"backing-filename-format\":\"vpc\"}\n";
  ASSERT_GE(run.out.size(), expected_tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - expected_tail.size()), expected_tail) << run.out;
  EXPECT_EQ(run.out.rfind("{\"ok\":true,\"disk\":\"" + child_ + "\",", 0), 0u) << run.out;
}

TEST_F(InfoCommand, AParentWrittenAfterTheChildWasLinkedIsShownButIsNoFailure) {
  ASSERT_NO_FATAL_FAILURE(SetModified(base_, kBaseModified + 61));
  const ToolRun run = RunKtvhd({"info", child_, "--quiet"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = FileLines(run);
  ASSERT_GT(lines.size(), 13u) << run.out;
  EXPECT_EQ(lines[13],
            "  parent stamp:     2026-12-23T01:00:00Z, but level 1's file was modified at "
            "2026-12-23T01:01:01Z (readers do not check it)");
  const ToolRun json = RunKtvhd({"info", child_, "--json", "--quiet"});
  EXPECT_NE(json.out.find("\"parent_timestamp\":\"2026-12-23T01:00:00Z\",\"parent_modified\":"
                          "\"2026-12-23T01:01:01Z\",\"parent_timestamp_agrees\":false}"),
            std::string::npos)
      << json.out;
}

TEST_F(InfoCommand, ABrokenChainIsListedUpToWhereItBreaks) {
  struct Case {
    const char* what;
    void (*breaks)(const std::string& base);
    std::string parent_line;  // '@' stands for the base's path
    std::string break_line;
    const char* agrees;  // parent_identifier_agrees in JSON
  } cases[] = {
      {"missing parent", [](const std::string& base) { ASSERT_EQ(unlink(base.c_str()), 0); },
       "  parent:           " + std::string(kBaseId) + ", not found",
       "level 1:            @: error 2 (ERROR_FILE_NOT_FOUND): the file does not exist", "null"},
      {"parent of another identifier",
       [](const std::string& base) {
         ASSERT_EQ(unlink(base.c_str()), 0);
         MakeDisk(base, 8ull << 20);
       },
       "  parent:           " + std::string(kBaseId) + ", but @ is ",
       "level 1:            @: its identifier is ", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(unlink(child_.c_str()), 0);
    unlink(base_.c_str());
    SetUp();
    c.breaks(base_);
    const auto expand = [&](std::string text) {
      const size_t at = text.find('@');
      return at == std::string::npos ? text : text.replace(at, 1, base_);
    };
    const ToolRun run = RunKtvhd({"info", child_, "--quiet"});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const std::vector<std::string> lines = FileLines(run);
    ASSERT_EQ(lines.size(), 15u) << run.out;
    EXPECT_EQ(lines[8], "chain:              1 level, broken below level 0");
    EXPECT_EQ(lines[12].rfind(expand(c.parent_line), 0), 0u) << lines[12];
    EXPECT_EQ(lines[13], "  parent stamp:     2026-12-23T01:00:00Z");
    EXPECT_EQ(lines[14].rfind(expand(c.break_line), 0), 0u) << lines[14];
    const ToolRun json = RunKtvhd({"info", child_, "--json", "--quiet"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_NE(json.out.find("\"chain_complete\":false,\"chain\":[{\"level\":0,"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"parent_identifier_agrees\":" + std::string(c.agrees) +
                            ",\"parent_timestamp\":\"2026-12-23T01:00:00Z\",\"parent_modified\":"
                            "null,\"parent_timestamp_agrees\":null}],"),
              std::string::npos)
        << json.out;
  }
}

TEST(InfoFacts, FixedAndDynamicDisksOfEveryCreator) {
  ScratchDir dir;
  struct Case {
    const char* what;
    vhd::DiskType type;
    int64_t created;
    std::vector<std::string> lines;  // type to creator
  } cases[] = {
      {"fixed, created at the format's epoch",
       vhd::DiskType::kFixed,
       946684800,
       {"type:               fixed", "virtual size:       4 MiB (4194304 bytes)",
        "file size:          4.0 MiB (4194816 bytes)",
        "block size:         none (a fixed disk holds its data in place)",
        "allocated:          @4194816: the whole disk and its footer",
        "created:            2000-01-01T00:00:00Z",
        "creator:            \"win \" version 10.0 on Windows (\"Wi2k\")"}},
      {"dynamic, created at the last second the field counts",
       vhd::DiskType::kDynamic,
       946684800 + int64_t{0xFFFFFFFF},
       {"type:               dynamic", "virtual size:       4096 KiB (4194304 bytes)",
        "file size:          2.5 KiB (2560 bytes)", "block size:         2 MiB (2097152 bytes)",
        "allocated:          @2560: 0 of 2 blocks with their bitmaps, and the metadata",
        "created:            2136-02-07T06:28:15Z",
        "creator:            \"win \" version 10.0 on Windows (\"Wi2k\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        dir / (std::string(c.type == vhd::DiskType::kFixed ? "f" : "d") + ".vhd");
    vhd::ChainCreateOptions options;
    options.type = c.type;
    options.virtual_size = 4ull << 20;
    ASSERT_NO_FATAL_FAILURE(Create(path, c.created, options));
    const ToolRun run = RunKtvhd({"info", path, "--quiet"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // "@N": N bytes allocated, beside what the host allocated (a line of
    // its own after it), in the unit the two share.
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) {
      const size_t at = line.find('@');
      if (at == std::string::npos) {
        expected.push_back(line);
        continue;
      }
      const size_t colon = line.find(':', at);
      const uint64_t used = std::stoull(line.substr(at + 1, colon - at - 1));
      const uint64_t host = HostAllocated(path);
      expected.push_back(line.substr(0, at) + Figure(used, host) + line.substr(colon));
      expected.push_back("disk size:          " + Figure(host, used) +
                         ": what the host file system has allocated for the file");
    }
    ASSERT_GE(lines.size(), 4 + expected.size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 4 + expected.size()),
              expected);
  }
}

TEST(InfoFacts, ADiskQemuMadeShowsQemusCreatorAndSize) {
  if (!HaveTool("qemu-img")) GTEST_SKIP() << ktvhd_test::kNeedsTool << "qemu-img is not installed";
  ScratchDir dir;
  const std::string path = dir / "q.vhd";
  ToolResult made =
      RunTool({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", path, "64M"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const ToolResult qemu = RunTool({"qemu-img", "info", "-f", "vpc", "--output=json", path});
  std::smatch size;
  ASSERT_TRUE(std::regex_search(qemu.output, size, std::regex(R"("virtual-size":\s*(\d+))")))
      << qemu.output;
  const ToolRun run = RunKtvhd({"info", path, "--json", "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"type\":\"dynamic\",\"virtual_size\":" + size[1].str() + ","),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"creator\":{\"application\":\"qemu\","), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"allocated_blocks\":0,"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ktvhd_test
