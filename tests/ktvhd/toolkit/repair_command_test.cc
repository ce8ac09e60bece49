// ktvhd repair: a cut disk is mended (text and JSON, with the dry run's
// identical plan) and reads as qemu-img reads a reference made without the
// repair; --undo gives back the cut file's bytes; what cannot be mended
// exits 1 and writes nothing; an undo file in the way, a disk changed
// since, and bad usage are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "tool_process.h"

namespace ktvhd_test {

using vhd_test::FileExists;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::ReadThrough;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteAll;
using vhd_test::WriteThrough;

namespace {

using ktvhd_cli_test::RunKtvhd;
using ktvhd_cli_test::ToolRun;

// Blocks 0 and 2 of 2 MiB, each behind a 512-byte bitmap, after the
// footer copy, header and table (2048 bytes).
constexpr uint64_t kBlock2 = 2048 + 512 + (2u << 20);

// Each test gets its own 8 MiB dynamic disk with blocks 0 and 2 written and block 1 left out.
// Damage is done on byte vectors derived from good_ and written over disk_, so the exact bytes
// before a repair are known and can be compared with what --undo gives back.
class RepairCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_ / "base.vhd";
    // The undo file's name is the disk's path with a suffix; the expected messages and the
    // FileExists checks both depend on it.
    undo_ = disk_ + ".repair-undo";
    MakeDisk(disk_, 8ull << 20);
    WriteThrough(disk_, 0, Pattern(4096, 1));
    WriteThrough(disk_, 4u << 20, Pattern(4096, 2));
    // Read only after both writes, so that it holds the two blocks and the footer behind them.
    good_ = ReadAll(disk_);
  }
  // The disk cut inside block 2's data.
  std::vector<uint8_t> Cut() {
    // Keeps block 2's bitmap and the first 4096 bytes of its data: 2099712 + 512 + 4096 = 2104320
    // bytes. The block's other data and the footer at the end are gone, while the footer copy at
    // offset 0 remains. Returns the cut bytes for later comparison.
    std::vector<uint8_t> cut = good_;
    cut.resize(kBlock2 + 512 + 4096);
    WriteAll(disk_, cut);
    return cut;
  }
  ScratchDir dir_;
  std::string disk_;
  std::string undo_;
  std::vector<uint8_t> good_;
};

TEST_F(RepairCommand, CutDiskIsMendedAndUndone) {
  const std::vector<uint8_t> cut = Cut();
  // The table starts at 1536, after the 512-byte footer copy and the 1024-byte header, and has 4
  // bytes per block, so block 2's entry is at 1544 (0x608).
  const uint64_t entry = 1536 + 2 * 4;
  const uint64_t footer_at = cut.size();
  const std::string actions =
      "wrote 4 bytes at offset " + std::to_string(entry) +
      " (0x608): entry-cleared: table entry at 1544 cleared: block 2 at 2099712 "
      "ends past the end of block space at 2104320, and the file without its footer was cut "
      "there; the block's range now reads as zeros\n"
      "wrote 512 bytes at offset " +
      std::to_string(footer_at) +
      " (0x201c00): footer-rebuilt: footer appended at 2104320 from its copy at offset 0: the "
      "file (2104320 bytes) ends inside a block or right after one, without it\n";

  ToolRun dry = RunKtvhd({"repair", disk_, "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The plan must match the real run's actions word for word except for the verb. Stepping 12
  // characters on, the length of "would write ", resumes the search behind each replacement.
  std::string planned = actions;
  for (size_t at = 0; (at = planned.find("wrote ", at)) != std::string::npos;) {
    planned.replace(at, 6, "would write ");
    at += 12;
  }
  EXPECT_EQ(dry.out, planned + disk_ +
                         ": 2 repairs planned, nothing written; clean afterwards; file 2104320 "
                         "-> 2104832 bytes\n");
  // The real repair below relies on this: it starts from the same cut file, with no undo file in
  // its way.
  EXPECT_TRUE(ReadAll(disk_) == cut);
  EXPECT_FALSE(FileExists(undo_));

  ToolRun run = RunKtvhd({"repair", disk_});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, actions + disk_ + ": 2 repairs, undo file " + undo_ +
                         "; clean now; file 2104320 -> 2104832 bytes\n");
  EXPECT_EQ(RunKtvhd({"check", disk_}).exit_code, 0);
  EXPECT_EQ(ReadThrough(disk_, 0, 4096), Pattern(4096, 1));
  // The 4096 bytes written here are still in the file, since the cut came right behind them, but
  // with the table entry cleared nothing leads to them and the whole block reads as zeros.
  EXPECT_EQ(ReadThrough(disk_, 4u << 20, 4096), std::vector<uint8_t>(4096, 0));
  if (!HaveTool("qemu-img")) {
    KTVHD_LEFT_OUT(kNeedsTool << "qemu-img is not installed: not compared with the reference");
  } else {
    // What was written before block 2, and zeros where block 2 was.
    const std::string reference = dir_ / "reference.vhd";
    // The reference never had block 2 written, so it is what the repaired disk should read as,
    // made without going through the repair.
    MakeDisk(reference, 8ull << 20);
    WriteThrough(reference, 0, Pattern(4096, 1));
    ToolResult compare =
        RunTool({"qemu-img", "compare", "-f", "vpc", "-F", "vpc", reference, disk_});
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
  }

  // The undo file of the first repair is still there, and a second repair must not replace it, or
  // the way back to the cut file would be lost.
  ToolRun again = RunKtvhd({"repair", disk_});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("an earlier repair's undo file " + undo_ + " exists"), std::string::npos)
      << again.err;

  // Two ranges, one for each action: the 4-byte table entry and the 512-byte footer. The footer
  // was appended, so undoing it also shortens the file by 512 bytes, from 2104832 to 2104320.
  ToolRun undo = RunKtvhd({"repair", disk_, "--undo"});
  ASSERT_EQ(undo.exit_code, 0) << undo.err;
  EXPECT_EQ(undo.out, "restored 2 ranges of " + disk_ + " from " + undo_ +
                          "; the file is 2104320 bytes again (it was 2104832)\nremoved " + undo_ +
                          "\n");
  EXPECT_TRUE(ReadAll(disk_) == cut);
  EXPECT_FALSE(FileExists(undo_));
  // A successful undo removes its file, so a second one has nothing to restore from and fails with
  // 1, not with the usage code 2.
  EXPECT_EQ(RunKtvhd({"repair", disk_, "--undo"}).exit_code, 1);
}

TEST_F(RepairCommand, Json) {
  Cut();
  ToolRun run = RunKtvhd({"repair", disk_, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // rfind with position 0 matches only at the start of the output, so this fixes the order of the
  // leading fields up to the first finding; the later parts are looked for on their own.
  EXPECT_EQ(run.out.rfind("{\"ok\":true,\"disk\":\"" + disk_ +
                              "\",\"dry_run\":false,\"clean\":true,\"undo_file\":\"" + undo_ +
                              "\",\"file_size_before\":2104320,\"file_size_after\":2104832,"
                              "\"findings_before\":[{\"level\":0,",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("\"actions\":[{\"offset\":1544,\"length\":4,\"kind\":\"entry-cleared\","),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("{\"offset\":2104320,\"length\":512,\"kind\":\"footer-rebuilt\","),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"remaining\":[]}"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";

  ToolRun undo = RunKtvhd({"repair", disk_, "--undo", "--json"});
  ASSERT_EQ(undo.exit_code, 0) << undo.err;
  // The sizes are the repair's the other way round: before is the mended file, after is the cut
  // one.
  EXPECT_EQ(undo.out, "{\"ok\":true,\"disk\":\"" + disk_ + "\",\"undo\":true,\"undo_file\":\"" +
                          undo_ +
                          "\",\"ranges_restored\":2,\"file_size_before\":2104832,"
                          "\"file_size_after\":2104320}\n");
}

TEST_F(RepairCommand, NothingToDoAndNothingThatCanBeDone) {
  // A disk without errors counts as success, and no undo file is left that would block a later
  // repair.
  ToolRun clean = RunKtvhd({"repair", disk_});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, disk_ + ": nothing to repair\n");
  EXPECT_FALSE(FileExists(undo_));

  std::vector<uint8_t> overlapping = good_;
  // Block 1's entry inside block 0: which block owns those bytes is unknown.
  const uint8_t entry[4] = {0, 0, 0, 4 + 100};
  // Table entries are big-endian sector numbers: 104 * 512 = 53248, which lies inside block 0,
  // whose bitmap and data run from 2048 to 2099712. Block 1's entry is at 1536 + 4 = 1540.
  std::memcpy(overlapping.data() + 1536 + 4, entry, 4);
  WriteAll(disk_, overlapping);
  ToolRun run = RunKtvhd({"repair", disk_});
  EXPECT_EQ(run.exit_code, 1);
  // Shared by the refusal, which only offers this action, and the salvage, which carries it out,
  // so both must describe the same write.
  const std::string clear =
      "4 bytes at offset 1540 (0x604): entry-cleared: table entry at 1540 cleared: block 1 at "
      "53248 overlaps another block, which keeps the bytes (it lies on the blocks' grid, or "
      "comes first in the file); the block's range now reads as zeros\n";
  // Block 1's range of the virtual disk: 1 * 2097152 up to 2 * 2097152 - 1.
  const std::string given_up = "virtual bytes 2097152 to 4194303 (2097152 bytes) read as zeros\n";
  EXPECT_EQ(run.out,
            "remains: level 0 at offset 1540 (0x604): error entry-overlaps-block: block 1 at "
            "53248 overlaps block 0\n"
            "--salvage would write " +
                clear + "  it would give up: " + given_up + disk_ +
                ": nothing can be repaired with certainty; errors remain; \"ktvhd repair "
                "--salvage " +
                disk_ + "\" would mend more, giving up what is listed\n");
  // Without --salvage the tool may only report the loss; neither the disk nor an undo file is
  // written.
  EXPECT_TRUE(ReadAll(disk_) == overlapping);
  EXPECT_FALSE(FileExists(undo_));

  // The salvage: block 0 keeps its bytes, block 1's range reads as zeros.
  ToolRun salvage = RunKtvhd({"repair", disk_, "--salvage"});
  EXPECT_EQ(salvage.exit_code, 0) << salvage.err;
  // Only a table entry is overwritten, so unlike the cut disk's summary this one has no file
  // sizes.
  EXPECT_EQ(salvage.out, "wrote " + clear + "  given up: " + given_up + disk_ +
                             ": 1 repair, undo file " + undo_ + "; clean now\n");
  EXPECT_EQ(RunKtvhd({"check", disk_}).exit_code, 0);
  EXPECT_EQ(ReadThrough(disk_, 0, 4096), Pattern(4096, 1));
  // Block 2 took no part in the overlap and must come through the salvage with its data.
  EXPECT_EQ(ReadThrough(disk_, 4u << 20, 4096), Pattern(4096, 2));
  // A salvage gives up data, so it too has to be reversible: undo brings back even the overlapping
  // entry.
  ToolRun json = RunKtvhd({"repair", disk_, "--undo"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(ReadAll(disk_) == overlapping);
  EXPECT_EQ(RunKtvhd({"repair", disk_, "--salvage", "--undo"}).exit_code, 2);
}

TEST_F(RepairCommand, UndoRefusesADiskWrittenSince) {
  std::vector<uint8_t> bytes = good_;
  // The last 512 bytes are the footer; with only those zeroed, the repair succeeds without
  // --salvage and leaves an undo file for the steps below.
  std::memset(bytes.data() + bytes.size() - 512, 0, 512);
  WriteAll(disk_, bytes);
  ASSERT_EQ(RunKtvhd({"repair", disk_}).exit_code, 0);
  WriteThrough(disk_, 6u << 20, Pattern(512, 4));  // a new block moves the footer
  const std::vector<uint8_t> written = ReadAll(disk_);
  ToolRun undo = RunKtvhd({"repair", disk_, "--undo"});
  EXPECT_EQ(undo.exit_code, 1);
  // Putting the old bytes back now would damage the disk that was written after the repair, so
  // undo compares first, changes nothing and keeps its file.
  EXPECT_NE(undo.err.find("the disk no longer holds what the repair recorded in " + undo_),
            std::string::npos)
      << undo.err;
  EXPECT_TRUE(ReadAll(disk_) == written);
  EXPECT_TRUE(FileExists(undo_));
}

TEST_F(RepairCommand, Usage) {
  // Exit code 2 is for a command line that makes no sense, 1 for a sensible one that fails, as
  // with the absent disk below.
  EXPECT_EQ(RunKtvhd({"repair"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"repair", disk_, "--dry-run", "--undo"}).exit_code, 2);
  EXPECT_EQ(RunKtvhd({"repair", disk_, "--force"}).exit_code, 2);
  ToolRun missing = RunKtvhd({"repair", dir_ / "absent.vhd"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("ktvhd repair: cannot repair " + (dir_ / "absent.vhd")),
            std::string::npos)
      << missing.err;
  // None of the refused command lines may have touched the disk.
  EXPECT_TRUE(ReadAll(disk_) == good_);
}

}  // namespace
}  // namespace ktvhd_test
