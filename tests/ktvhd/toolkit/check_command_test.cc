// ktvhd check: a sound chain exits 0, damage exits 4 with a line per
// finding (level, offset, what, whether repairable) or its JSON, a disk
// that cannot be checked exits 1; --deep reports reclaimable blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "tool_process.h"

namespace ktvhd_test {

using vhd_test::FileExists;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::WriteAll;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

// Runs the ktvhd tool as a process of its own on small disks built afresh for each test, then
// matches its exit code, standard output and standard error against expected text. The fixture
// provides a chain of two levels: an 8 MiB base with 4096 bytes of data in its first block, and a
// child over it that holds no blocks. Tests damage, delete or add to these files directly and then
// run the tool on the result. The byte-level helpers forge a header and footer whose checksums
// still hold, so that a check gets past them to the table.
class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    child_ = dir_ / "child.vhd";
    MakeDisk(base_, 8ull << 20);
    WriteThrough(base_, 0, Pattern(4096, 1));
    MakeChild(child_, base_);
  }
  ScratchDir dir_;
  std::string base_;
  std::string child_;
};

// The one's complement of the byte sum, leaving out the four bytes of the checksum field itself.
// Skipping them lets it run over a structure that still carries its old checksum: the stale value
// does not affect the result.
uint32_t Checksum(const uint8_t* bytes, size_t size, size_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += bytes[i];
  }
  return ~sum;
}
// Big-endian, as VHD stores its numbers: 1u << 24 becomes the bytes 01 00 00 00.
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// High word first, which keeps all eight bytes big-endian.
void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v >> 32));
  Store32(p + 4, uint32_t(v));
}

// A 64 MiB sparse file whose header claims a table of 2^24 entries, all
// zero (each names the footer copy at sector 0): with the disk's own size
// (8 MiB, 4 blocks) the table is far larger than it needs; with disk_size
// 8 GiB of 512-byte blocks the disk needs every entry.
void MakeHugeTable(const std::string& from, const std::string& path, uint64_t disk_size,
                   uint32_t block_size) {
  std::vector<uint8_t> head = ReadAll(from);
  // Keeps just the footer copy (512 bytes) and the dynamic header (1024 bytes); the table starts
  // right after them, at 1536.
  head.resize(1536);
  uint8_t* header = head.data() + 512;
  Store32(header + 28, 1u << 24);
  Store32(header + 32, block_size);
  // Each checksum must come after the stores into its own structure: the header's covers the entry
  // count and block size, the footer's covers the disk size.
  Store32(header + 36, Checksum(header, 1024, 36));
  Store64(head.data() + 48, disk_size);
  Store32(head.data() + 64, Checksum(head.data(), 512, 64));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  // 2^24 entries of 4 bytes make a table of 64 MiB, so the footer lands just past its end. Nothing
  // is written between the two calls, and that gap reads back as the zero entries.
  ASSERT_EQ(pwrite(fd, head.data(), 512, 1536 + (64ll << 20)), 512);
  close(fd);
}

// Memory and output stay bounded by what the file holds and a person
// reads: the first findings of a kind and a count of the rest, for every
// command that reads the table. Measured as the child's peak resident
// size, which the sanitizers' own memory is part of.
TEST_F(CheckCommand, AHugeTableKeepsMemoryAndOutputBounded) {
  const std::string huge = dir_ / "huge.vhd";
  // The first pair spells out its type because a bare braced list gives the loop nothing to deduce
  // it from. In the second case 8 GiB / 512 = 2^24 blocks, exactly one for each entry.
  for (const auto& [disk_size, block_size] :
       {std::pair<uint64_t, uint32_t>{8ull << 20, 2u << 20}, {8ull << 30, 512}}) {
    SCOPED_TRACE(disk_size);
    MakeHugeTable(base_, huge, disk_size, block_size);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check", huge},
                                               {"repair", huge, "--dry-run", "--salvage"},
                                               {"info", huge},
                                               {"map", huge}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      ToolRun run = RunKtvhd(args);
      // The dry run's exit code is left open; only its output, its memory and the absence of an
      // undo file are held to a limit.
      if (args[0] != "repair") {
        EXPECT_NE(run.exit_code, 0);
      }
      // At most 64 KiB of text, where even one byte for each of the 2^24 entries would come to 16
      // MiB.
      EXPECT_LT(run.out.size() + run.err.size(), 64u << 10) << run.out.substr(0, 2000);
      // The limit is in KiB: 256 << 10 is 256 MiB, four times the size of the table.
      EXPECT_LT(run.max_resident_kib, 256 << 10);
      if (args[0] == "check" && args.size() == 2) {
        EXPECT_NE(run.out.find(" more entry-"), std::string::npos) << run.out;
        // The total is exact although the lines are cut short: 16777216 is 2^24, one finding for
        // each entry, even when the disk itself needs only 4 of them.
        EXPECT_NE(run.out.find(": 16777216 findings"), std::string::npos) << run.out;
      }
    }
  }
  EXPECT_FALSE(FileExists(huge + ".repair-undo"));
}

TEST_F(CheckCommand, SoundChain) {
  ToolRun run = RunKtvhd({"check", child_});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Level 0 is the disk named on the command line and its parent is level 1. The child shows 0
  // allocated because the fixture wrote only to the base.
  EXPECT_EQ(run.out, "level 0: " + child_ +
                         " (differencing, 8 MiB, blocks of 2 MiB, 0 allocated)\n" +
                         "level 1: " + base_ + " (dynamic, 8 MiB, blocks of 2 MiB, 1 allocated)\n" +
                         child_ + ": no problems found\n");
  ToolRun json = RunKtvhd({"check", child_, "--json"});
  ASSERT_EQ(json.exit_code, 0);
  EXPECT_EQ(
      json.out.rfind("{\"ok\":true,\"disk\":\"" + child_ + "\",\"deep\":false,\"clean\":true,", 0),
      0u)
      << json.out;
  EXPECT_NE(json.out.find("\"findings\":[]}"), std::string::npos) << json.out;
}

TEST_F(CheckCommand, DamagedTailFooterIsARepairableFinding) {
  std::vector<uint8_t> bytes = ReadAll(base_);
  // Only the last 512 bytes are wiped. The copy at offset 0 stays whole, and that is what makes
  // the finding repairable.
  std::memset(bytes.data() + bytes.size() - 512, 0, 512);
  WriteAll(base_, bytes);
  // The base has 512 bytes of footer copy, 1024 of header, 512 of table, then one block of 512 +
  // 2097152 bytes: 2099712, the 0x200a00 expected below.
  const uint64_t tail = bytes.size() - 512;
  ToolRun run = RunKtvhd({"check", child_});
  // The tool is given the child, yet the damage is in its parent: the whole chain is checked, and
  // the finding carries level 1.
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_NE(
      run.out.find("  level 1 at offset " + std::to_string(tail) +
                   " (0x200a00): error footer-damaged: the footer at the end of the file is "
                   "damaged (no footer cookie); its copy at offset 0 is valid (repairable)\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(child_ + ": 1 finding, 1 repairable\n"), std::string::npos) << run.out;

  ToolRun json = RunKtvhd({"check", child_, "--json"});
  EXPECT_EQ(json.exit_code, 4);
  EXPECT_EQ(json.out.rfind("{\"ok\":false,", 0), 0u) << json.out;
  EXPECT_NE(
      json.out.find("{\"level\":1,\"path\":\"" + base_ + "\",\"offset\":" + std::to_string(tail) +
                    ",\"severity\":\"error\",\"kind\":\"footer-damaged\","),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"repairable\":true}"), std::string::npos) << json.out;
}

TEST_F(CheckCommand, MissingParent) {
  ASSERT_EQ(std::remove(base_.c_str()), 0);
  ToolRun run = RunKtvhd({"check", child_});
  // 4 rather than 1: the child itself can still be read, so its lost parent counts as a finding
  // and not as a failure to check.
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_NE(run.out.find("error parent-missing: no parent found where this disk says it is"),
            std::string::npos)
      << run.out;
}

TEST_F(CheckCommand, DeepCountsReclaimableBlocks) {
  // Writing zeros at 2 MiB still allocates block 1, so the base now has two blocks, one of which
  // holds nothing but zeros.
  WriteThrough(base_, 2u << 20, std::vector<uint8_t>(512, 0));
  ToolRun run = RunKtvhd({"check", base_, "--deep"});
  // Reclaimable space is not a finding, so the exit code stays 0 and the summary still reports no
  // problems.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "level 0: " + base_ +
                         " (dynamic, 8 MiB, blocks of 2 MiB, 2 allocated): 1 blocks read as zeros, "
                         "2.0 MiB reclaimable\n" +
                         base_ + ": no problems found\n");
  ToolRun json = RunKtvhd({"check", base_, "--deep", "--json"});
  // 2097664 is 2097152 bytes of data plus the block's 512-byte sector bitmap; the text form rounds
  // it to 2.0 MiB.
  EXPECT_NE(json.out.find("\"zero_blocks\":1,\"reclaimable_bytes\":2097664}"), std::string::npos)
      << json.out;
}

// The exit status tells a disk found damaged (4) from one that could not be
// checked (1): missing, a folder, not a VHD at all, another format.
TEST_F(CheckCommand, TheExitStatusTellsCouldNotCheckFromFoundErrors) {
  const std::string zeros = dir_ / "zeros.vhd";
  WriteAll(zeros, std::vector<uint8_t>(1 << 20, 0));
  const std::string text = dir_ / "notes.txt";
  WriteAll(text, {'h', 'i', '\n'});
  // The suggested command must paste whole into a shell.
  const std::string spaced = dir_ / "my notes.txt";
  WriteAll(spaced, {'h', 'i', '\n'});
  const std::string qcow2 = dir_ / "disk.qcow2";
  std::vector<uint8_t> qcow2_head(1 << 16, 0);
  // The qcow2 magic followed by version 3 in big-endian. The length is given as 8 because the
  // literal contains zero bytes that would end a C string early.
  std::memcpy(qcow2_head.data(), "QFI\xfb\0\0\0\x03", 8);
  WriteAll(qcow2, qcow2_head);
  std::vector<uint8_t> cut = ReadAll(base_);
  // Cutting off the last 512 bytes removes the footer but leaves its copy at the start, so this is
  // still recognised as a VHD and exits 4, unlike the all-zero file, which has no footer at either
  // end.
  cut.resize(cut.size() - 512);
  const std::string damaged = dir_ / "cut.vhd";
  WriteAll(damaged, cut);
  struct Case {
    std::string disk;
    int exit_code;
    std::string says;  // on standard error for 1, standard output otherwise
  } cases[] = {
      {child_, 0, "no problems found"},
      {damaged, 4, "error footer-damaged"},
      {dir_ / "absent.vhd", 1, "cannot check " + dir_ / "absent.vhd" + ": "},
      {dir_.path(), 1, "cannot check " + dir_.path() + ": "},
      {zeros, 1, "cannot check " + zeros + ": not a VHD: there is no VHD footer"},
      {text, 1, "cannot check " + text + ": not a VHD: there is no VHD footer"},
      {spaced, 1, "\"ktvhd convert '" + spaced + "' NEW.vhd\" makes a VHD"},
      {qcow2, 1, "cannot check " + qcow2 + ": a qcow2 image, not a VHD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    ToolRun run = RunKtvhd({"check", c.disk});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE((c.exit_code == 1 ? run.err : run.out).find(c.says), std::string::npos)
        << run.out << run.err;
    // In text mode a disk that could not be checked leaves standard output empty, so a script
    // reading it never takes an error for a result.
    if (c.exit_code == 1) {
      EXPECT_EQ(run.out, "");
    }
    ToolRun json = RunKtvhd({"check", c.disk, "--json"});
    EXPECT_EQ(json.exit_code, c.exit_code) << json.out;
    // The JSON keeps the same three outcomes apart: a failure to check carries "command" and
    // "error", while a damaged disk has "ok" false but goes on with "disk" like a normal report.
    EXPECT_EQ(json.out.rfind(c.exit_code == 1   ? "{\"ok\":false,\"command\":\"check\",\"error\":{"
                             : c.exit_code == 0 ? "{\"ok\":true,"
                                                : "{\"ok\":false,\"disk\":",
                             0),
              0u)
        << json.out;
  }
  // Checking must not write to the file, even one it rejects.
  EXPECT_EQ(ReadAll(zeros), std::vector<uint8_t>(1 << 20, 0));
}

TEST_F(CheckCommand, FailuresAndUsage) {
  ToolRun missing = RunKtvhd({"check", dir_ / "absent.vhd", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  // With --json the failure is reported twice: as a plain line on standard error and as an object
  // on standard output.
  EXPECT_NE(missing.err.find("ktvhd check: cannot check " + (dir_ / "absent.vhd")),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.out.rfind("{\"ok\":false,\"command\":\"check\",\"error\":{", 0), 0u)
      << missing.out;
  // Exit code 2 is for usage errors, here no disk given and an unknown option, and stays distinct
  // from both 1 and 4.
  EXPECT_EQ(RunKtvhd({"check"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"check", base_, "--shallow"}).exit_code, 2);
}

}  // namespace
}  // namespace ktvhd_test
