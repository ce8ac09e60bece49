// Repair: a table of damaged files (the shared damage table, cuts at every
// structure boundary, a lost tail footer) with the findings before, the
// actions, and what the check finds after; the undo file puts the exact
// old bytes back; every fault at every write of a repair or of an undo
// leaves a disk that an undo restores to its exact old bytes; a disk left
// by a full file system mid-write, and a copy of it cut short by one, are
// mended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "repair_undo_log.h"
#include "vhd_test/crash_harness.h"
#include "vhd_test/damage_cases.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/fault_injection.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"
#include "vhd/repair.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

using Kinds = std::vector<std::string>;

// The base disk of the damage table: blocks 0 and 2, each a 512-byte
// bitmap and 2 MiB of data, after the footer copy, header and table.
constexpr uint64_t kBlockBytes = 512 + (2u << 20);
constexpr uint64_t kBlock0 = 2048;
constexpr uint64_t kBlock2 = kBlock0 + kBlockBytes;
constexpr uint64_t kBaseSize = kBlock2 + kBlockBytes + 512;

Kinds ErrorKinds(const std::vector<CheckFinding>& findings) {
  Kinds kinds;
  for (const CheckFinding& f : findings) {
    if (f.severity == FindingSeverity::kError) kinds.push_back(f.kind);
  }
  return kinds;
}
Kinds KindsOf(const std::vector<RepairAction>& actions) {
  Kinds kinds;
  for (const RepairAction& a : actions) kinds.push_back(a.kind);
  return kinds;
}
Kinds ActionKinds(const RepairReport& report) { return KindsOf(report.actions); }

struct RepairCase {
  const char* what;
  std::function<void(Bytes&)> apply;
  Kinds errors_before;
  Kinds actions;
  Kinds errors_after;
  // The repaired file's length; 0: the damaged file's.
  uint64_t size_after = 0;
  // Whether the repair gives back the undamaged bytes exactly.
  bool restores_original = false;
};

void CutTo(Bytes& b, uint64_t size) { b.resize(size); }

std::vector<RepairCase> BaseDiskCases() {
  const Kinds none;
  return {
      {"cut inside the footer copy",
       [](Bytes& b) { CutTo(b, 300); },
       {"file-too-short"},
       none,
       {"file-too-short"}},
      {"cut inside the header",
       [](Bytes& b) { CutTo(b, 612); },
       {"footer-damaged", "header-outside-file"},
       none,
       {"footer-damaged", "header-outside-file"}},
      {"cut inside the table",
       [](Bytes& b) { CutTo(b, 1636); },
       {"footer-damaged", "table-outside-file"},
       none,
       {"footer-damaged", "table-outside-file"}},
      {"cut right after the table",
       [](Bytes& b) { CutTo(b, kBlock0); },
       {"footer-damaged", "entry-past-end", "entry-past-end"},
       {"entry-cleared", "entry-cleared", "footer-rebuilt"},
       none,
       kBlock0 + 512},
      {"cut inside block 0's bitmap",
       [](Bytes& b) { CutTo(b, kBlock0 + 100); },
       {"footer-damaged", "entry-past-end", "entry-past-end"},
       {"entry-cleared", "entry-cleared", "footer-rebuilt"},
       none,
       kBlock0 + 1024},
      {"cut inside block 2's bitmap",
       [](Bytes& b) { CutTo(b, kBlock2 + 100); },
       {"footer-damaged", "entry-past-end"},
       {"entry-cleared", "footer-rebuilt"},
       none,
       kBlock2 + 1024},
      {"cut inside block 2's data",
       [](Bytes& b) { CutTo(b, kBlock2 + 512 + 4096); },
       {"footer-damaged", "entry-past-end"},
       {"entry-cleared", "footer-rebuilt"},
       none,
       kBlock2 + 512 + 4096 + 512},
      {"cut right after the last block (tail footer lost)",
       [](Bytes& b) { CutTo(b, kBaseSize - 512); },
       {"footer-damaged"},
       {"footer-rebuilt"},
       none,
       kBaseSize,
       true},
      {"cut inside the tail footer",
       [](Bytes& b) { CutTo(b, kBaseSize - 100); },
       {"footer-damaged"},
       {"footer-rebuilt"},
       none,
       kBaseSize,
       true},
      {"tail footer zeroed",
       [](Bytes& b) { std::memset(b.data() + Tail(b), 0, 512); },
       {"footer-damaged"},
       {"footer-rebuilt"},
       none,
       0,
       true},
      {"both footers' checksums wrong",
       [](Bytes& b) {
         StoreBE32(b.data() + 64, LoadBE32(b.data() + 64) + 1);
         StoreBE32(b.data() + Tail(b) + 64, LoadBE32(b.data() + Tail(b) + 64) + 1);
       },
       {"footer-damaged"},
       {"footer-checksum", "footer-copy-rewritten"},
       none,
       0,
       true},
      // No copy vouches for the footer's fields, its identifier among
      // them: a new checksum is no certain mend (--salvage makes it).
      {"tail footer's checksum wrong, copy zeroed",
       [](Bytes& b) {
         std::memset(b.data(), 0, 512);
         StoreBE32(b.data() + Tail(b) + 64, 0);
       },
       {"footer-damaged"},
       none,
       {"footer-damaged"}},
      {"header checksum wrong",
       [](Bytes& b) { StoreBE32(b.data() + 512 + 36, 7); },
       {"header-damaged"},
       {"header-checksum"},
       none,
       0,
       true},
      {"header checksum and tail footer damaged",
       [](Bytes& b) {
         StoreBE32(b.data() + 512 + 36, 7);
         std::memset(b.data() + Tail(b), 0xAB, 512);
       },
       {"footer-damaged", "header-damaged"},
       {"footer-rebuilt", "header-checksum"},
       none,
       0,
       true},
      {"checksum wrong and another field too",
       [](Bytes& b) {
         StoreBE32(b.data() + 12, 0x00020000);  // version 2.0, checksum left stale
         StoreBE32(b.data() + Tail(b) + 12, 0x00020000);
       },
       {"footer-damaged"},
       none,
       {"footer-damaged"}},
      {"entry past the end of a file with its footer",
       [](Bytes& b) { SetEntry(b, 1, 0x00FFFFFF); },
       {"entry-past-end"},
       none,
       {"entry-past-end"}},
      {"cut file with an overlapping entry",
       [](Bytes& b) {
         SetEntry(b, 1, 4 + 100);  // inside block 0, and inside the cut file
         CutTo(b, kBlock2 + 512 + (1u << 20));
       },
       {"footer-damaged", "entry-overlaps-block", "entry-past-end"},
       {"entry-cleared", "footer-rebuilt"},
       {"entry-overlaps-block"},
       kBlock2 + 512 + (1u << 20) + 512},
  };
}

class DiskRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MakeFolder(dir_ / "disks"), 0);
    base_ = InFolder(dir_ / "disks", "base.vhd");
    MakeDisk(base_, 8ull << 20);
    WriteThrough(base_, 0, Pattern(4096, 1));
    WriteThrough(base_, 4u << 20, Pattern(4096, 2));
    good_ = ReadAll(base_);
    ASSERT_EQ(good_.size(), kBaseSize);
  }
  RepairReport Repair(const std::string& path, bool dry_run = false, Status expect = kOk,
                      bool salvage = false) {
    RepairOptions options;
    options.dry_run = dry_run;
    options.salvage = salvage;
    RepairReport report;
    EXPECT_EQ(RepairDisk(vhd_env::DefaultEnv(), path, options, &report), expect) << path;
    return report;
  }
  Kinds CheckErrors(const std::string& path) {
    CheckReport report;
    EXPECT_EQ(CheckDisk(vhd_env::DefaultEnv(), path, CheckOptions{}, &report), kOk);
    return ErrorKinds(report.findings);
  }
  void Undo(const std::string& path) {
    UndoReport report;
    ASSERT_EQ(UndoRepair(vhd_env::DefaultEnv(), path, &report), kOk) << path;
    EXPECT_FALSE(FileExists(RepairUndoPath(path)));
  }

  ScratchDir dir_;
  std::string base_;
  Bytes good_;
};

TEST_F(DiskRepair, TableOfDamage) {
  for (const RepairCase& c : BaseDiskCases()) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good_;
    c.apply(damaged);
    WriteAll(base_, damaged);
    ASSERT_EQ(CheckErrors(base_), c.errors_before);

    RepairReport dry = Repair(base_, true);
    EXPECT_EQ(ReadAll(base_), damaged) << "a dry run writes nothing";
    EXPECT_FALSE(FileExists(RepairUndoPath(base_)));

    RepairReport report = Repair(base_);
    EXPECT_EQ(ErrorKinds(report.findings_before), c.errors_before);
    EXPECT_EQ(ActionKinds(report), c.actions);
    EXPECT_EQ(ErrorKinds(report.remaining), c.errors_after);
    EXPECT_EQ(report.Clean(), c.errors_after.empty());
    EXPECT_EQ(ActionKinds(dry), ActionKinds(report));
    EXPECT_EQ(ErrorKinds(dry.remaining), ErrorKinds(report.remaining));
    // What the report says remains is what the check of the file finds.
    EXPECT_EQ(CheckErrors(base_), c.errors_after);
    // Every finding the check called repairable is gone.
    for (const CheckFinding& f : report.remaining) EXPECT_FALSE(f.repairable) << f.kind;
    const uint64_t size_after = c.size_after != 0 ? c.size_after : damaged.size();
    EXPECT_EQ(FileSize(base_), size_after);
    EXPECT_EQ(report.file_size_after, size_after);
    if (c.restores_original) {
      EXPECT_TRUE(ReadAll(base_) == good_);
    }
    if (c.actions.empty()) {
      EXPECT_EQ(ReadAll(base_), damaged);
      EXPECT_FALSE(FileExists(RepairUndoPath(base_)));
      continue;
    }
    // Block 0's data survives every cut after it; the rest reads as zeros.
    if (c.errors_after.empty() && damaged.size() >= kBlock0 + kBlockBytes) {
      EXPECT_EQ(ReadThrough(base_, 0, 4096), Pattern(4096, 1));
    }
    ASSERT_TRUE(FileExists(RepairUndoPath(base_)));
    Undo(base_);
    EXPECT_TRUE(ReadAll(base_) == damaged) << "undo gives back the damaged bytes exactly";
  }
}

// What only a salvage mends: the entries cleared (which block keeps a
// contested place), the virtual ranges given up, a clean disk whose other
// blocks read as before, and an undo to the damaged bytes. A plain repair
// of the same damage writes nothing and says what a salvage would give
// up.
struct SalvageCase {
  const char* what;
  std::function<void(Bytes&)> apply;
  Kinds errors_before;
  Kinds actions;
  std::vector<uint32_t> given_up_blocks;  // of 2 MiB each
};

TEST_F(DiskRepair, SalvageTable) {
  const std::vector<SalvageCase> cases = {
      {"entry past the end of a file with its footer",
       [](Bytes& b) { SetEntry(b, 1, 0x00FFFFFF); },
       {"entry-past-end"},
       {"entry-cleared"},
       {1}},
      {"entry over the tail footer",
       [](Bytes& b) { SetEntry(b, 1, uint32_t(Tail(b) / 512) - 100); },
       {"entry-past-end"},
       {"entry-cleared"},
       {1}},
      {"two entries on one block: the lower block number keeps it",
       [](Bytes& b) { SetEntry(b, 1, 4); },
       {"entry-overlaps-block"},
       {"entry-cleared"},
       {1}},
      {"two entries on one block, the later one first in the table",
       [](Bytes& b) { SetEntry(b, 3, LoadBE32(b.data() + 1536 + 8)); },
       {"entry-overlaps-block"},
       {"entry-cleared"},
       {3}},
      {"a block off the grid inside another",
       [](Bytes& b) { SetEntry(b, 1, 4 + 100); },
       {"entry-overlaps-block"},
       {"entry-cleared"},
       {1}},
      {"a block off the grid, first in the file, over one on it",
       [](Bytes& b) { SetEntry(b, 0, 4101 - 100); },
       {"entry-overlaps-block"},
       {"entry-cleared"},
       {0}},
      {"entry over the table",
       [](Bytes& b) { SetEntry(b, 1, 3); },
       {"entry-over-metadata"},
       {"entry-cleared"},
       {1}},
      {"entries of neighbouring blocks over the header, one range",
       [](Bytes& b) {
         SetEntry(b, 1, 1);
         SetEntry(b, 3, 2);
         SetEntry(b, 2, 1);
       },
       {"entry-over-metadata", "entry-over-metadata", "entry-over-metadata"},
       {"entry-cleared"},
       {1, 2, 3}},
      {"lone footer's checksum wrong (the copy zeroed)",
       [](Bytes& b) {
         std::memset(b.data(), 0, 512);
         StoreBE32(b.data() + Tail(b) + 64, 0);
       },
       {"footer-damaged"},
       {"footer-checksum", "footer-copy-rewritten"},
       {}},
  };
  std::unique_ptr<Chain> chain = OpenForReading(base_);
  Bytes reads(chain->virtual_size());
  ASSERT_EQ(chain->Read(0, reads.data(), reads.size()), kOk);
  chain.reset();
  constexpr uint64_t kBlock = 2u << 20;
  for (const SalvageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good_;
    c.apply(damaged);
    WriteAll(base_, damaged);
    ASSERT_EQ(CheckErrors(base_), c.errors_before);

    RepairReport plain = Repair(base_);
    EXPECT_TRUE(plain.actions.empty());
    EXPECT_FALSE(plain.Clean());
    EXPECT_EQ(KindsOf(plain.salvage_would), c.actions);
    EXPECT_TRUE(ReadAll(base_) == damaged);
    EXPECT_FALSE(FileExists(RepairUndoPath(base_)));

    RepairReport report = Repair(base_, false, kOk, true);
    EXPECT_EQ(ActionKinds(report), c.actions);
    EXPECT_TRUE(report.Clean()) << ::testing::PrintToString(ErrorKinds(report.remaining));
    EXPECT_EQ(CheckErrors(base_), Kinds{});
    std::vector<bool> given_up(4, false);
    for (const RepairAction& a : report.actions) {
      if (a.given_up_length == 0) continue;
      EXPECT_EQ(a.given_up_offset % kBlock, 0u);
      for (uint64_t at = a.given_up_offset; at < a.given_up_offset + a.given_up_length;
           at += kBlock) {
        given_up[at / kBlock] = true;
      }
    }
    std::vector<bool> expected(4, false);
    for (uint32_t block : c.given_up_blocks) expected[block] = true;
    EXPECT_EQ(given_up, expected);
    EXPECT_EQ(KindsOf(plain.salvage_would), ActionKinds(report));
    // Each block not given up reads as before the damage; the given up
    // ones read as zeros.
    std::unique_ptr<Chain> salvaged = OpenForReading(base_);
    Bytes now(salvaged->virtual_size());
    ASSERT_EQ(salvaged->Read(0, now.data(), now.size()), kOk);
    salvaged.reset();
    for (uint32_t block = 0; block < 4; ++block) {
      const Bytes before(reads.begin() + block * kBlock, reads.begin() + (block + 1) * kBlock);
      const Bytes after(now.begin() + block * kBlock, now.begin() + (block + 1) * kBlock);
      EXPECT_TRUE(after == (given_up[block] ? Bytes(kBlock, 0) : before)) << "block " << block;
    }
    Undo(base_);
    EXPECT_TRUE(ReadAll(base_) == damaged) << "undo gives back the damaged bytes exactly";
  }
}

// Every case of the shared damage table: the repair mends exactly what the
// check calls repairable, and nothing when nothing is.
TEST_F(DiskRepair, SharedDamageTableAgreesWithTheCheck) {
  const std::string child = InFolder(dir_ / "disks", "child.vhd");
  MakeChild(child, base_);
  WriteThrough(child, 512, Pattern(512, 3));
  for (const auto& table : {std::make_pair(DynamicDiskDamage(), base_),
                            std::make_pair(DifferencingDiskDamage(), child)}) {
    const Bytes good = ReadAll(table.second);
    for (const Damage& d : table.first) {
      SCOPED_TRACE(d.what);
      Bytes damaged = good;
      d.apply(damaged);
      WriteAll(table.second, damaged);
      RepairReport report = Repair(table.second);
      bool any_repairable = false;
      for (const CheckFinding& f : report.findings_before) any_repairable |= f.repairable;
      EXPECT_EQ(report.actions.empty(), !any_repairable);
      for (const CheckFinding& f : report.remaining) EXPECT_FALSE(f.repairable) << f.kind;
      if (!report.actions.empty()) {
        Undo(table.second);
      } else {
        EXPECT_FALSE(FileExists(RepairUndoPath(table.second)));
      }
      EXPECT_TRUE(ReadAll(table.second) == damaged);
      // A salvage mends as much again and what the check calls
      // salvageable; where every error was one or the other, the disk is
      // clean and reads whole.
      RepairReport salvage = Repair(table.second, false, kOk, true);
      bool all_mendable = true;
      for (const CheckFinding& f : salvage.findings_before) {
        any_repairable |= f.salvageable;
        if (f.severity == FindingSeverity::kError) all_mendable &= f.repairable || f.salvageable;
      }
      EXPECT_EQ(salvage.actions.empty(), !any_repairable);
      for (const CheckFinding& f : salvage.remaining) {
        EXPECT_FALSE(f.level == 0 && (f.repairable || f.salvageable)) << f.kind;
      }
      if (all_mendable) {
        EXPECT_TRUE(salvage.Clean());
        std::unique_ptr<Chain> chain = OpenForReading(table.second);
        Bytes all(chain->virtual_size());
        EXPECT_EQ(chain->Read(0, all.data(), all.size()), kOk);
      }
      if (!salvage.actions.empty()) Undo(table.second);
      EXPECT_TRUE(ReadAll(table.second) == damaged);
    }
    WriteAll(table.second, good);
  }
}

// One bit flipped in a field a checksum covers: a new checksum would
// bless the flipped field, so the repair mends it only where the rest of
// the file vouches for the structure, and a disk it mends reads as it did
// before the flip. A flip in a field nothing reads still mends.
TEST_F(DiskRepair, AChecksumOnlyMendNeverChangesWhatTheDiskReads) {
  // Small disks, so that each of some 300 flips repairs and reads quickly:
  // blocks 0 and 3 of 512 KiB, and a child with one block.
  const std::string base = InFolder(dir_ / "disks", "small.vhd");
  MakeDisk(base, 4ull << 20, DiskType::kDynamic, 512u << 10);
  WriteThrough(base, 0, Pattern(4096, 1));
  WriteThrough(base, 3u << 19, Pattern(4096, 2));
  const std::string child = InFolder(dir_ / "disks", "child.vhd");
  MakeChild(child, base);
  WriteThrough(child, 512, Pattern(512, 3));
  const std::string fixed = InFolder(dir_ / "disks", "fixed.vhd");
  MakeDisk(fixed, 3ull << 20, DiskType::kFixed);
  struct Flip {
    const char* what;
    std::string path;
    std::function<size_t(const Bytes&)> at;  // the first byte of the field
    size_t bytes;
    bool zero_copy = false;  // the footer copy at offset 0 zeroed first
  };
  const auto fixed_at = [](size_t at) { return [at](const Bytes&) { return at; }; };
  const auto tail_at = [](size_t at) { return [at](const Bytes& b) { return Tail(b) + at; }; };
  const std::vector<Flip> flips = {
      {"header's table offset", base, fixed_at(512 + 16), 8},
      {"header's table length", base, fixed_at(512 + 28), 4},
      {"header's block size", base, fixed_at(512 + 32), 4},
      {"child header's parent identifier", child, fixed_at(512 + 40), 16},
      {"fixed disk's identifier", fixed, tail_at(68), 16},
      {"fixed disk's size", fixed, tail_at(48), 8},
      {"lone footer's identifier", base, tail_at(68), 16, true},
      {"lone footer's header offset", base, tail_at(16), 8, true},
  };
  for (const Flip& flip : flips) {
    const Bytes good = ReadAll(flip.path);
    std::unique_ptr<Chain> chain = OpenForReading(flip.path);
    Bytes reads(chain->virtual_size());
    ASSERT_EQ(chain->Read(0, reads.data(), reads.size()), kOk);
    chain.reset();
    for (size_t bit = 0; bit < flip.bytes * 8; ++bit) {
      SCOPED_TRACE(std::string(flip.what) + ", bit " + std::to_string(bit));
      Bytes damaged = good;
      if (flip.zero_copy) std::memset(damaged.data(), 0, 512);
      damaged[flip.at(damaged) + bit / 8] ^= uint8_t(0x80 >> (bit % 8));
      WriteAll(flip.path, damaged);
      RepairReport report = Repair(flip.path);
      for (const RepairAction& a : report.actions) {
        EXPECT_NE(a.kind, "header-checksum");
        EXPECT_NE(a.kind, "footer-checksum");
      }
      if (!report.actions.empty()) {
        std::unique_ptr<Chain> repaired;
        ChainOpenOptions open;
        ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), flip.path, open, &repaired), kOk);
        Bytes now(repaired->virtual_size());
        ASSERT_EQ(repaired->Read(0, now.data(), now.size()), kOk);
        EXPECT_TRUE(now == reads);
        repaired.reset();
        Undo(flip.path);
      }
      EXPECT_TRUE(ReadAll(flip.path) == damaged);
    }
    WriteAll(flip.path, good);
    // The same flip in a byte no reader reads (reserved) mends.
    if (flip.path == fixed || flip.zero_copy) continue;
    Bytes reserved = good;
    reserved[512 + 900] ^= 1;
    WriteAll(flip.path, reserved);
    RepairReport mended = Repair(flip.path);
    EXPECT_EQ(ActionKinds(mended), Kinds{"header-checksum"}) << flip.what;
    EXPECT_TRUE(mended.Clean()) << flip.what;
    Undo(flip.path);
    WriteAll(flip.path, good);
  }
  // A child's checksum-only header mend once its parent vouches for it.
  EXPECT_EQ(CheckErrors(child), Kinds{});
}

TEST_F(DiskRepair, ClearedEntryOfADifferencingDiskReadsAsTheParent) {
  const std::string child = InFolder(dir_ / "disks", "child.vhd");
  MakeChild(child, base_);
  WriteThrough(child, 512, Pattern(512, 3));
  Bytes bytes = ReadAll(child);
  const uint64_t block = LoadBE32(bytes.data() + 1536) * uint64_t{512};
  bytes.resize(block + 512 + 4096);  // inside the child's only block
  WriteAll(child, bytes);
  RepairReport report = Repair(child);
  EXPECT_EQ(ActionKinds(report), (Kinds{"entry-cleared", "footer-rebuilt"}));
  EXPECT_NE(report.actions[0].message.find("reads as the parent"), std::string::npos);
  EXPECT_TRUE(report.Clean());
  EXPECT_EQ(ReadThrough(child, 0, 4096), Pattern(4096, 1));
}

TEST_F(DiskRepair, ParentsAreCheckedButNeverWritten) {
  const std::string child = InFolder(dir_ / "disks", "child.vhd");
  MakeChild(child, base_);
  Bytes parent = good_;
  std::memset(parent.data(), 0, 512);  // the parent's footer copy
  WriteAll(base_, parent);
  Bytes bytes = ReadAll(child);
  std::memset(bytes.data() + Tail(bytes), 0, 512);  // the child's footer
  WriteAll(child, bytes);
  RepairReport report = Repair(child);
  EXPECT_EQ(ActionKinds(report), Kinds{"footer-rebuilt"});
  ASSERT_EQ(ErrorKinds(report.remaining), Kinds{"footer-copy-damaged"});
  EXPECT_EQ(report.remaining[0].level, 1u);
  EXPECT_FALSE(report.Clean());
  EXPECT_TRUE(ReadAll(base_) == parent);
  EXPECT_FALSE(FileExists(RepairUndoPath(base_)));
}

TEST_F(DiskRepair, AGoodDiskNeedsNothing) {
  RepairReport report = Repair(base_);
  EXPECT_TRUE(report.actions.empty());
  EXPECT_TRUE(report.Clean());
  EXPECT_FALSE(FileExists(RepairUndoPath(base_)));
  EXPECT_TRUE(ReadAll(base_) == good_);
}

TEST_F(DiskRepair, FixedDisk) {
  const std::string fixed = InFolder(dir_ / "disks", "fixed.vhd");
  MakeDisk(fixed, 4ull << 20, DiskType::kFixed);
  const Bytes good = ReadAll(fixed);
  // A wrong checksum alone is no certain mend: the lone footer's
  // identifier could be the damaged field (--salvage mends it); a lost
  // footer is not rebuilt, since nothing but the footer says how large
  // the disk is.
  Bytes bytes = good;
  StoreBE32(bytes.data() + Tail(bytes) + 64, 1);
  WriteAll(fixed, bytes);
  RepairReport report = Repair(fixed);
  EXPECT_TRUE(report.actions.empty());
  EXPECT_FALSE(report.findings_before.at(0).repairable);
  EXPECT_TRUE(ReadAll(fixed) == bytes);
  EXPECT_FALSE(FileExists(RepairUndoPath(fixed)));

  bytes = good;
  bytes.resize(bytes.size() - 512);
  WriteAll(fixed, bytes);
  report = Repair(fixed);
  EXPECT_TRUE(report.actions.empty());
  EXPECT_EQ(ErrorKinds(report.remaining), Kinds{"footer-damaged"});
  EXPECT_TRUE(ReadAll(fixed) == bytes);

  // A checksum-only footer whose size is not the file's stays as it is.
  bytes = good;
  StoreBE32(bytes.data() + Tail(bytes) + 64, 1);
  bytes.insert(bytes.begin(), 512, 0);
  WriteAll(fixed, bytes);
  report = Repair(fixed);
  EXPECT_TRUE(report.actions.empty());
  EXPECT_FALSE(report.findings_before.at(0).repairable);
}

TEST_F(DiskRepair, ASecondRepairWaitsForTheUndoFile) {
  Bytes damaged = good_;
  damaged.resize(kBaseSize - 512);
  WriteAll(base_, damaged);
  Repair(base_);
  const Bytes repaired = ReadAll(base_);
  const Bytes undo = ReadAll(RepairUndoPath(base_));
  Repair(base_, false, vhd::kFileExists);
  Repair(base_, true, vhd::kFileExists);
  EXPECT_TRUE(ReadAll(base_) == repaired);
  EXPECT_TRUE(ReadAll(RepairUndoPath(base_)) == undo);
}

// More entries cleared than one undo record holds (1 MiB of table): the
// records follow one another without overlapping, and undo restores the
// table.
TEST_F(DiskRepair, ATableLargerThanAnUndoRecord) {
  const std::string disk = InFolder(dir_ / "disks", "small-blocks.vhd");
  MakeDisk(disk, 512ull << 20, DiskType::kDynamic, 512);
  Bytes bytes = ReadAll(disk);
  const uint64_t table_end = bytes.size() - 512;  // a new disk: the table, then the footer
  constexpr uint32_t kEntries = 270000;
  for (uint32_t block = 0; block < kEntries; ++block) {
    SetEntry(bytes, block, static_cast<uint32_t>(table_end / 512 + 2 * uint64_t{block}));
  }
  bytes.resize(table_end);  // cut after the table: every block lies past the end
  WriteAll(disk, bytes);
  RepairReport report = Repair(disk);
  // One run of neighbouring entries cleared, and the footer.
  ASSERT_EQ(ActionKinds(report), (Kinds{"entry-cleared", "footer-rebuilt"}));
  EXPECT_EQ(report.actions[0].length, kEntries * 4);
  EXPECT_EQ(report.actions[0].given_up_offset, 0u);
  EXPECT_EQ(report.actions[0].given_up_length, kEntries * uint64_t{512});
  EXPECT_TRUE(report.Clean());
  UndoLog log;
  const Bytes undo = ReadAll(RepairUndoPath(disk));
  ASSERT_EQ(DecodeUndoLog(undo.data(), undo.size(), &log), kOk);
  EXPECT_GT(log.records.size(), 2u);
  Undo(disk);
  EXPECT_TRUE(ReadAll(disk) == bytes);
}

TEST_F(DiskRepair, ALeftoverOfARepairCutBeforeItsRenameIsReplaced) {
  Bytes damaged = good_;
  damaged.resize(kBaseSize - 512);
  WriteAll(base_, damaged);
  WriteAll(RepairUndoPath(base_) + ".new", Bytes(100, 7));
  RepairReport report = Repair(base_);
  EXPECT_TRUE(report.undo_written);
  EXPECT_FALSE(FileExists(RepairUndoPath(base_) + ".new"));
  EXPECT_TRUE(ReadAll(base_) == good_);
  Undo(base_);
  EXPECT_TRUE(ReadAll(base_) == damaged);
}

TEST_F(DiskRepair, UndoRefusesWhatDoesNotMatch) {
  UndoReport report;
  EXPECT_EQ(UndoRepair(vhd_env::DefaultEnv(), base_, &report), vhd::kFileNotFound);

  Bytes damaged = good_;
  std::memset(damaged.data() + Tail(damaged), 0, 512);
  WriteAll(base_, damaged);
  Repair(base_);
  const std::string undo = RepairUndoPath(base_);
  const Bytes undo_bytes = ReadAll(undo);

  // The disk written since: its footer is neither what the repair found
  // nor what it wrote.
  Bytes changed = ReadAll(base_);
  changed[Tail(changed) + 30] ^= 1;
  WriteAll(base_, changed);
  EXPECT_EQ(UndoRepair(vhd_env::DefaultEnv(), base_, &report), vhd::kInvalidData);
  EXPECT_TRUE(ReadAll(base_) == changed);
  EXPECT_TRUE(FileExists(undo));
  WriteAll(base_, good_);

  // Another length.
  Bytes longer = good_;
  longer.resize(longer.size() + 512);
  WriteAll(base_, longer);
  EXPECT_EQ(UndoRepair(vhd_env::DefaultEnv(), base_, &report), vhd::kInvalidData);
  WriteAll(base_, good_);

  // A damaged undo file, at any byte.
  for (size_t at :
       {size_t{0}, size_t{13}, size_t{40}, undo_bytes.size() / 2, undo_bytes.size() - 1}) {
    Bytes broken = undo_bytes;
    broken[at] ^= 0x40;
    WriteAll(undo, broken);
    EXPECT_EQ(UndoRepair(vhd_env::DefaultEnv(), base_, &report), vhd::kFileCorrupt) << at;
  }
  WriteAll(undo, Bytes(undo_bytes.begin(), undo_bytes.begin() + 100));
  EXPECT_EQ(UndoRepair(vhd_env::DefaultEnv(), base_, &report), vhd::kFileCorrupt);
  EXPECT_TRUE(ReadAll(base_) == good_);

  WriteAll(undo, undo_bytes);
  ASSERT_EQ(UndoRepair(vhd_env::DefaultEnv(), base_, &report), kOk);
  EXPECT_EQ(report.ranges_restored, 1u);
  EXPECT_TRUE(ReadAll(base_) == damaged);
}

TEST_F(DiskRepair, RepairHoldsTheDiskExclusively) {
  std::unique_ptr<Chain> reader = OpenForReading(base_);
  RepairReport report;
  EXPECT_EQ(RepairDisk(vhd_env::DefaultEnv(), base_, RepairOptions{}, &report),
            vhd::kSharingViolation);
  reader.reset();
  std::unique_ptr<Chain> writer = OpenForWriting(base_);
  RepairOptions dry;
  dry.dry_run = true;
  EXPECT_EQ(RepairDisk(vhd_env::DefaultEnv(), base_, dry, &report), vhd::kSharingViolation);
}

TEST(UndoLogCodec, RoundTripsAndBoundsItsRecords) {
  UndoLog log;
  log.old_length = 4096 + 100;
  log.new_length = 5120;
  log.disk_id[3] = 9;
  UndoRecord first;
  first.offset = 512;
  first.old_bytes.assign(512, 1);
  first.new_bytes.assign(512, 2);
  UndoRecord last;
  last.offset = 4608;
  last.old_bytes.assign(512, 3);
  last.new_bytes.assign(512, 4);
  log.records = {first, last};
  const Bytes bytes = EncodeUndoLog(log);
  UndoLog back;
  ASSERT_EQ(DecodeUndoLog(bytes.data(), bytes.size(), &back), kOk);
  EXPECT_EQ(back.old_length, log.old_length);
  EXPECT_EQ(back.new_length, log.new_length);
  EXPECT_EQ(back.disk_id, log.disk_id);
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[1].offset, 4608u);
  EXPECT_EQ(back.records[1].new_bytes, last.new_bytes);

  // Records out of order, past the new end, or a count larger than the
  // file holds: refused even with a right checksum.
  const auto refused = [](UndoLog l) {
    Bytes b = EncodeUndoLog(l);
    UndoLog out;
    return DecodeUndoLog(b.data(), b.size(), &out) == vhd::kFileCorrupt;
  };
  UndoLog swapped = log;
  std::swap(swapped.records[0], swapped.records[1]);
  EXPECT_TRUE(refused(swapped));
  UndoLog past = log;
  past.new_length = 4608;
  EXPECT_TRUE(refused(past));
  Bytes counted = bytes;
  StoreBE32(counted.data() + 12, 0xFFFFFFFF);
  StoreBE32(counted.data() + counted.size() - 4, Crc32(counted.data(), counted.size() - 4));
  EXPECT_EQ(DecodeUndoLog(counted.data(), counted.size(), &back), vhd::kFileCorrupt);
}

// Crash cuts, full disks and I/O errors at every mutation of a repair of
// the damaged file at path: without the undo file the disk is untouched;
// with it the disk is the repaired one or on the way there (and then
// whatever it still lacks is repairable: a cut repair makes nothing
// worse), and an undo gives back the damaged bytes exactly. A finished
// repair is the one a clean run makes.
void ExpectEveryFaultUndoes(const std::string& folder, const std::string& path,
                            const Bytes& damaged, uint64_t min_mutations, bool salvage = false) {
  WriteAll(path, damaged);
  RepairOptions options;
  options.salvage = salvage;
  RepairReport first;
  ASSERT_EQ(RepairDisk(vhd_env::DefaultEnv(), path, options, &first), kOk);
  ASSERT_FALSE(first.actions.empty());
  const Bytes repaired = ReadAll(path);
  UndoReport undone;
  ASSERT_EQ(UndoRepair(vhd_env::DefaultEnv(), path, &undone), kOk);
  ASSERT_TRUE(ReadAll(path) == damaged);
  for (Fault fault : kAllFaults) {
    SCOPED_TRACE(FaultName(fault));
    bool undo_written = false;
    const uint64_t mutations = InjectAtEveryMutation(
        folder, fault,
        [&](Env& env) {
          RepairReport report;
          RepairDisk(env, path, options, &report);
          undo_written = report.undo_written;
        },
        [&](bool completed) {
          const bool undo_exists = FileExists(RepairUndoPath(path));
          EXPECT_EQ(undo_written, undo_exists);
          if (completed) {
            EXPECT_TRUE(ReadAll(path) == repaired);
            ASSERT_TRUE(undo_exists);
          }
          if (!undo_exists) {
            EXPECT_TRUE(ReadAll(path) == damaged);
            return;
          }
          CheckReport partial;
          ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), path, CheckOptions{}, &partial), kOk);
          for (const CheckFinding& f : partial.findings) {
            EXPECT_TRUE(f.repairable || (salvage && f.salvageable)) << f.kind;
          }
          UndoReport report;
          ASSERT_EQ(UndoRepair(vhd_env::DefaultEnv(), path, &report), kOk);
          EXPECT_FALSE(FileExists(RepairUndoPath(path)));
          EXPECT_TRUE(ReadAll(path) == damaged);
        });
    EXPECT_GE(mutations, min_mutations);
  }
}

// Damage mended in one step, in two (entries, then the footer) and in two
// rounds (a checksum, then the copy from the mended footer).
TEST_F(DiskRepair, EveryFaultAtEveryWriteOfARepair) {
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damages = {
      {"cut inside block 2", [](Bytes& b) { b.resize(kBlock2 + 512 + 4096); }},
      {"tail footer zeroed", [](Bytes& b) { std::memset(b.data() + Tail(b), 0, 512); }},
      {"both footers' checksums wrong",
       [](Bytes& b) {
         StoreBE32(b.data() + 64, 1);
         StoreBE32(b.data() + Tail(b) + 64, 1);
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.first);
    Bytes damaged = good_;
    damage.second(damaged);
    ExpectEveryFaultUndoes(dir_ / "disks", base_, damaged, 5);
  }
}

// The same for salvages: entries cleared in one step, then a lone footer's
// checksum and its copy in two rounds.
TEST_F(DiskRepair, EveryFaultAtEveryWriteOfASalvage) {
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damages = {
      {"entry past the end", [](Bytes& b) { SetEntry(b, 1, 0x00FFFFFF); }},
      {"two entries on one block, and one over the table",
       [](Bytes& b) {
         SetEntry(b, 1, 4);
         SetEntry(b, 3, 3);
       }},
      {"lone footer's checksum wrong",
       [](Bytes& b) {
         std::memset(b.data(), 0, 512);
         StoreBE32(b.data() + Tail(b) + 64, 0);
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.first);
    Bytes damaged = good_;
    damage.second(damaged);
    ExpectEveryFaultUndoes(dir_ / "disks", base_, damaged, 5, true);
  }
}

// A cut that loses many small blocks: the entries the repair clears lie
// side by side, many to one sector, so a cut falls between two writes to
// the same sector of the table.
TEST_F(DiskRepair, EveryFaultBetweenEntriesThatShareASector) {
  const std::string disk = InFolder(dir_ / "disks", "small-blocks.vhd");
  MakeDisk(disk, 16ull << 20, DiskType::kDynamic, 64u << 10);
  {
    std::unique_ptr<Chain> chain = OpenForWriting(disk);
    const Bytes data = Pattern(512, 4);
    for (uint64_t block = 0; block < 256; block += 8) {
      ASSERT_EQ(chain->Write(block << 16, data.data(), data.size()), kOk);
    }
    ASSERT_EQ(chain->Close(), kOk);
  }
  Bytes damaged = ReadAll(disk);
  damaged.resize(damaged.size() / 2);  // the later half of the blocks gone
  std::remove(base_.c_str());
  ExpectEveryFaultUndoes(dir_ / "disks", disk, damaged, 16);
}

TEST_F(DiskRepair, EveryFaultAtEveryWriteOfAnUndo) {
  Bytes damaged = good_;
  damaged.resize(kBlock2 + 512 + 4096);
  WriteAll(base_, damaged);
  Repair(base_);
  const Bytes repaired = ReadAll(base_);
  const std::string folder = dir_ / "disks";
  for (Fault fault : kAllFaults) {
    SCOPED_TRACE(FaultName(fault));
    InjectAtEveryMutation(
        folder, fault,
        [&](Env& env) {
          UndoReport report;
          UndoRepair(env, base_, &report);
        },
        [&](bool completed) {
          if (!completed && FileExists(RepairUndoPath(base_))) {
            Undo(base_);
          }
          EXPECT_FALSE(FileExists(RepairUndoPath(base_)));
          EXPECT_TRUE(ReadAll(base_) == damaged);
        });
  }
}

// A write that allocates a block, cut off by a full file system at each of
// its mutations, then the disk repaired: clean, with the data written
// before it.
TEST_F(DiskRepair, DiskLeftByAFullFileSystemMidWrite) {
  const std::string folder = dir_ / "disks";
  InjectAtEveryMutation(
      folder, Fault::kDiskFull,
      [&](Env& env) {
        ChainOpenOptions open;
        open.writable_levels = 1;
        std::unique_ptr<Chain> chain;
        if (Chain::Open(env, base_, open, &chain) != kOk) return;
        const Bytes data = Pattern(4096, 5);
        chain->Write(6u << 20, data.data(), data.size());
        chain->Close();
      },
      [&](bool) {
        RepairReport report = Repair(base_);
        EXPECT_TRUE(report.Clean()) << ::testing::PrintToString(ErrorKinds(report.remaining));
        EXPECT_EQ(CheckErrors(base_), Kinds{});
        EXPECT_EQ(ReadThrough(base_, 0, 4096), Pattern(4096, 1));
        EXPECT_EQ(ReadThrough(base_, 4u << 20, 4096), Pattern(4096, 2));
        std::remove(RepairUndoPath(base_).c_str());
      });
}

// A copy of the disk, made 64 KiB at a time (each piece synced), that a
// full file system cuts short at each of its writes: once the copy holds
// the metadata, repair makes it a clean disk whose blocks read as the
// original's where the copy holds them whole, and as zeros where not.
TEST_F(DiskRepair, CopyCutShortByAFullFileSystem) {
  constexpr size_t kPiece = 64u << 10;
  const std::string copy = InFolder(dir_ / "disks", "copy.vhd");
  const uint64_t mutations = InjectAtEveryMutation(
      dir_ / "disks", Fault::kDiskFull,
      [&](Env& env) {
        std::unique_ptr<File> file;
        if (env.Create(copy, &file) != kOk) return;
        for (size_t at = 0; at < good_.size(); at += kPiece) {
          const size_t n = std::min(kPiece, good_.size() - at);
          if (file->WriteAt(at, good_.data() + at, n) != kOk || file->Sync() != kOk) return;
        }
      },
      [&](bool completed) {
        if (!FileExists(copy) || FileSize(copy) < kPiece) return;
        const uint64_t held = FileSize(copy);
        RepairReport report = Repair(copy);
        EXPECT_TRUE(report.Clean()) << ::testing::PrintToString(ErrorKinds(report.remaining));
        EXPECT_EQ(report.actions.empty(), completed);
        EXPECT_EQ(CheckErrors(copy), Kinds{});
        EXPECT_EQ(ReadThrough(copy, 0, 4096),
                  held >= kBlock0 + kBlockBytes ? Pattern(4096, 1) : Bytes(4096, 0));
        EXPECT_EQ(ReadThrough(copy, 4u << 20, 4096),
                  held >= kBlock2 + kBlockBytes ? Pattern(4096, 2) : Bytes(4096, 0));
      });
  EXPECT_GT(mutations, 2 * good_.size() / kPiece);
}

}  // namespace
}  // namespace vhd_test
