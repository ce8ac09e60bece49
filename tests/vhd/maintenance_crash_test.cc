// Merge and compaction interrupted at every write, and failing at every
// write, over the fault-injecting file double.
//
// Three crash models (crash_harness.h), for each write n in turn:
//   - cut: power is lost at write n, so only what was synced before it
//     survives;
//   - torn: every write before n reached the disk, synced or not, and
//     nothing after it did;
//   - latest: of the unsynced writes before n only the last one of each
//     file reached the disk (the disk reordered them), which exposes a
//     commit point written without syncing what it points to first.
// Every one must leave every disk of the chain reading as its old or its
// new content.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include "vhd_test/crash_harness.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/compaction.h"
#include "vhd/merge.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 512u << 10;

// Files in a template folder, and an operation on the chain of one of them.
struct Scenario {
  const char* what;
  std::vector<std::string> files;
  std::string disk;
  uint32_t writable_levels;
  std::function<Status(Chain&)> operation;
};

struct Outcome {
  Status status = kOk;
  uint64_t mutations = 0;
};

// Runs the scenario's operation over a fresh copy of the template files in
// `work`, with the fault armed at mutation n (0: none).
Outcome RunOnce(const Scenario& s, const std::string& template_dir, const std::string& work,
                Fault fault, uint64_t n) {
  for (const std::string& name : s.files) unlink((work + "/" + name).c_str());
  CopyFiles(template_dir, work, s.files);
  FaultInjectingEnv fs(vhd_env::DefaultEnv());
  ArmFault(fs, fault, n);
  ChainOpenOptions o;
  o.writable_levels = s.writable_levels;
  std::unique_ptr<Chain> chain;
  Outcome outcome;
  outcome.status = Chain::Open(fs, work + "/" + s.disk, o, &chain);
  EXPECT_EQ(outcome.status, kOk) << "opening";
  if (outcome.status != kOk) return outcome;
  outcome.status = s.operation(*chain);
  // Closing commits and trims: its writes are cut and failed in turn too.
  chain.reset();
  outcome.mutations = fs.mutation_count();
  return outcome;
}

// Mutations of the operation alone, without those of closing the chain.
uint64_t OperationMutations(const Scenario& s, const ScratchDir& template_dir) {
  ScratchDir work;
  CopyFiles(template_dir.path(), work.path(), s.files);
  FaultInjectingEnv fs(vhd_env::DefaultEnv());
  ChainOpenOptions o;
  o.writable_levels = s.writable_levels;
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(Chain::Open(fs, work / s.disk, o, &chain), kOk);
  if (!chain) return 0;
  EXPECT_EQ(s.operation(*chain), kOk);
  return fs.mutation_count();
}

// The disks as they read before the operation and as it leaves them.
struct Views {
  std::vector<std::string> disks;
  std::vector<std::vector<uint8_t>> before, after;
  std::vector<uint64_t> sizes_after;  // of every file, after the operation
};

Views Capture(const Scenario& s, const ScratchDir& template_dir,
              const std::vector<std::string>& disks) {
  Views v;
  v.disks = disks;
  for (const std::string& d : disks) v.before.push_back(DiskView(template_dir / d));
  ScratchDir work;
  Outcome done = RunOnce(s, template_dir.path(), work.path(), Fault::kCut, 0);
  EXPECT_EQ(done.status, kOk) << "the operation itself";
  for (const std::string& d : disks) v.after.push_back(DiskView(work / d));
  for (const std::string& name : s.files) v.sizes_after.push_back(FileSize(work / name));
  return v;
}

// Each disk opens with its chain and reads, sector by sector, as before or
// after; both footer copies of every file are valid.
void ExpectOldOrNew(const Scenario& s, const std::string& work, const Views& v,
                    const std::string& when) {
  for (const std::string& name : s.files) {
    EXPECT_EQ(FooterProblems(work + "/" + name), "") << name << " " << when;
  }
  for (size_t i = 0; i < v.disks.size(); ++i) {
    std::vector<uint8_t> now = DiskView(work + "/" + v.disks[i]);
    EXPECT_EQ(FirstSectorNeitherOldNorNew(now, v.before[i], v.after[i]), -1)
        << v.disks[i] << " " << when;
  }
}

// The run again finished the job: the disks read as after an uninterrupted
// run, and with same_size every file is as small as that run left it
// (nothing the interrupted run freed stays lost).
void ExpectFinished(const Scenario& s, const std::string& work, const Views& v, bool same_size,
                    const std::string& when) {
  for (size_t i = 0; i < v.disks.size(); ++i) {
    EXPECT_TRUE(DiskView(work + "/" + v.disks[i]) == v.after[i]) << v.disks[i] << " " << when;
  }
  for (size_t i = 0; same_size && i < s.files.size(); ++i) {
    EXPECT_EQ(FileSize(work + "/" + s.files[i]), v.sizes_after[i]) << s.files[i] << " " << when;
  }
}

// Re-runs the operation without faults over what the interruption left.
Status RunAgain(const Scenario& s, const std::string& work) {
  std::unique_ptr<Chain> chain;
  ChainOpenOptions o;
  o.writable_levels = s.writable_levels;
  Status status = Chain::Open(vhd_env::DefaultEnv(), work + "/" + s.disk, o, &chain);
  if (status != kOk) return status;
  status = s.operation(*chain);
  Status closed = chain->Close();
  return status != kOk ? status : closed;
}

void RunCrashTable(const Scenario& s, const ScratchDir& template_dir,
                   const std::vector<std::string>& disks, uint64_t min_mutations, bool same_size) {
  Views v = Capture(s, template_dir, disks);
  ScratchDir probe;
  const uint64_t total = RunOnce(s, template_dir.path(), probe.path(), Fault::kCut, 0).mutations;
  ASSERT_GE(total, min_mutations) << "the scenario exercises every kind of step";
  for (Fault fault : {Fault::kCut, Fault::kCutKeepingAll, Fault::kCutKeepingNewest}) {
    for (uint64_t n = 1; n <= total; ++n) {
      std::string when = std::string(FaultName(fault)) + " at write " + std::to_string(n) + " of " +
                         std::to_string(total);
      ScratchDir work;
      RunOnce(s, template_dir.path(), work.path(), fault, n);
      ExpectOldOrNew(s, work.path(), v, when);
      EXPECT_EQ(RunAgain(s, work.path()), kOk) << when;
      ExpectFinished(s, work.path(), v, same_size, "run again after " + when);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

void RunErrorTable(const Scenario& s, const ScratchDir& template_dir,
                   const std::vector<std::string>& disks) {
  Views v = Capture(s, template_dir, disks);
  ScratchDir probe;
  const uint64_t total = RunOnce(s, template_dir.path(), probe.path(), Fault::kCut, 0).mutations;
  const uint64_t operation_mutations = OperationMutations(s, template_dir);
  ASSERT_GT(operation_mutations, 0u);
  struct Case {
    Fault fault;
    Status expected;
  } cases[] = {
      {Fault::kDiskFull, vhd::kDiskFull},
      {Fault::kIoError, vhd::kIoDevice},
  };
  for (const Case& c : cases) {
    for (uint64_t n = 1; n <= total; ++n) {
      std::string when = std::string(FaultName(c.fault)) + " at write " + std::to_string(n);
      ScratchDir work;
      Outcome o = RunOnce(s, template_dir.path(), work.path(), c.fault, n);
      if (n <= operation_mutations) {
        EXPECT_EQ(o.status, c.expected) << when;
      }
      ExpectOldOrNew(s, work.path(), v, when);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Merge scenarios: a dynamic target, and a differencing one over its own
// parent. The child overwrites target data, adds sectors to allocated
// target blocks and needs new target blocks.
struct MergeFixture {
  ScratchDir dir;
  Scenario scenario;
  std::vector<std::string> disks;
};

void BuildMergeIntoDynamic(MergeFixture* f) {
  std::string base = f->dir / "base.vhd", child = f->dir / "child.vhd";
  MakeDisk(base, 4 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(3 * kBlock, 1));
  MakeChildWithBlockSize(child, base, kBlock);
  WriteThrough(child, kBlock, Pattern(kBlock, 2, kBlock / 512));
  WriteThrough(child, 2 * kBlock + 4096, Pattern(4096, 3));
  WriteThrough(child, 5 * kBlock + 512, Pattern(512, 4));
  WriteThrough(child, 7 * kBlock, Pattern(kBlock, 5));
  f->scenario = {
      "merge into a dynamic disk", {"base.vhd", "child.vhd"}, "child.vhd", 2, [](Chain& c) {
        return MergeIntoAncestor(c, 1);
      }};
  f->disks = {"child.vhd", "base.vhd"};
}

void BuildMergeIntoDifferencing(MergeFixture* f) {
  std::string base = f->dir / "base.vhd", mid = f->dir / "mid.vhd", child = f->dir / "child.vhd";
  MakeDisk(base, 4 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(4 * kMiB, 1));
  MakeChildWithBlockSize(mid, base, kBlock);
  WriteThrough(mid, kBlock + 1024, Pattern(2048, 2));
  MakeChildWithBlockSize(child, mid, kBlock);
  WriteThrough(child, kBlock, Pattern(8192, 3));
  WriteThrough(child, 6 * kBlock + 4096, Pattern(kBlock - 4096, 4));
  f->scenario = {"merge into a differencing disk",
                 {"base.vhd", "mid.vhd", "child.vhd"},
                 "child.vhd",
                 2,
                 [](Chain& c) { return MergeIntoAncestor(c, 1); }};
  f->disks = {"child.vhd", "mid.vhd"};
}

// Compaction scenarios: releases, moves and a shrink each happen.
void BuildCompactDynamic(MergeFixture* f) {
  std::string disk = f->dir / "d.vhd";
  MakeDisk(disk, 8 * kMiB, DiskType::kDynamic, kBlock);
  // In file order: zeros, data, zeros, data, data, data.
  WriteThrough(disk, 3 * kBlock, std::vector<uint8_t>(4096, 0));
  WriteThrough(disk, 1 * kBlock, Pattern(kBlock, 1, kBlock / 512));
  WriteThrough(disk, 8 * kBlock, std::vector<uint8_t>(kBlock, 0));
  WriteThrough(disk, 5 * kBlock + 512, Pattern(1024, 2));
  WriteThrough(disk, 9 * kBlock, Pattern(4096, 3));
  WriteThrough(disk, 15 * kBlock, Pattern(kBlock, 4));
  f->scenario = {"compaction of a dynamic disk", {"d.vhd"}, "d.vhd", 1, [](Chain& c) {
                   return CompactImage(c, nullptr, nullptr);
                 }};
  f->disks = {"d.vhd"};
}

void BuildCompactDifferencing(MergeFixture* f) {
  std::string base = f->dir / "base.vhd", child = f->dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(2 * kBlock, 1));
  MakeChildWithBlockSize(child, base, kBlock);
  std::vector<uint8_t> parent = ReadThrough(base, 0, kBlock);
  WriteThrough(child, 0, parent);                                  // same as the parent
  WriteThrough(child, kBlock, std::vector<uint8_t>(4096, 0));      // zeros over data: kept
  WriteThrough(child, 4 * kBlock, std::vector<uint8_t>(4096, 0));  // zeros over zeros
  WriteThrough(child, 10 * kBlock, Pattern(4096, 2));
  WriteThrough(child, 12 * kBlock, Pattern(kBlock, 3));
  f->scenario = {
      "compaction of a differencing disk", {"base.vhd", "child.vhd"}, "child.vhd", 1, [](Chain& c) {
        return CompactImage(c, nullptr, nullptr);
      }};
  f->disks = {"child.vhd"};
}

using Builder = void (*)(MergeFixture*);

struct Named {
  const char* name;
  Builder build;
  uint64_t min_mutations;
  // A run again after a cut leaves every file the size an uninterrupted run
  // does. Not so for a merge: blocks the cut run added to the target but
  // never committed stay behind as unused space, for a compaction to take.
  bool same_size_after_run_again;
};

const Named kScenarios[] = {
    {"MergeIntoDynamic", BuildMergeIntoDynamic, 8, false},
    {"MergeIntoDifferencing", BuildMergeIntoDifferencing, 6, false},
    {"CompactDynamic", BuildCompactDynamic, 8, true},
    {"CompactDifferencing", BuildCompactDifferencing, 6, true},
};

void PrintTo(const Named& scenario, std::ostream* out) { *out << scenario.name; }

class Interrupted : public ::testing::TestWithParam<Named> {};

TEST_P(Interrupted, EveryCutLeavesOldOrNewContentAndCanBeRunAgain) {
  MergeFixture f;
  GetParam().build(&f);
  RunCrashTable(f.scenario, f.dir, f.disks, GetParam().min_mutations,
                GetParam().same_size_after_run_again);
}

TEST_P(Interrupted, EveryFailedWriteIsReportedAndLeavesOldOrNewContent) {
  MergeFixture f;
  GetParam().build(&f);
  RunErrorTable(f.scenario, f.dir, f.disks);
}

INSTANTIATE_TEST_SUITE_P(MergeAndCompaction, Interrupted, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Named>& i) { return i.param.name; });

TEST(Interrupted, CompactionMovesAndShrinksInTheCrashScenario) {
  // What the tables above cut through: releases, moves, a shrink.
  MergeFixture f;
  BuildCompactDynamic(&f);
  auto chain = OpenForWriting(f.dir / "d.vhd");
  CompactionResult r;
  ASSERT_EQ(CompactImage(*chain, nullptr, &r), kOk);
  EXPECT_EQ(r.released_blocks, 2u);
  EXPECT_EQ(r.moved_blocks, 2u);
  EXPECT_LT(r.file_size_after, r.file_size_before);
}

}  // namespace
}  // namespace vhd_test
