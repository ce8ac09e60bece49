// The structural check: every damaged file of the damage table gives the
// finding that names its damage, at a file offset, with whether it can be
// mended; good disks and chains give none; a parent that is missing or
// another disk is a finding, not a failure.
#include <gtest/gtest.h>

#include <cstring>

#include "vhd_test/damage_cases.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

std::vector<std::string> ErrorKinds(const CheckReport& report) {
  std::vector<std::string> kinds;
  for (const CheckFinding& f : report.findings) {
    if (f.severity == FindingSeverity::kError) kinds.push_back(f.kind);
  }
  return kinds;
}

class DiskCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    MakeDisk(base_, 8ull << 20);
    WriteThrough(base_, 0, Pattern(4096, 1));
    WriteThrough(base_, 4u << 20, Pattern(4096, 2));
    child_ = dir_ / "child.vhd";
    MakeChild(child_, base_);
    WriteThrough(child_, 512, Pattern(512, 3));
  }
  CheckReport Check(const std::string& path, bool deep = false) {
    CheckOptions options;
    options.deep = deep;
    CheckReport report;
    EXPECT_EQ(CheckDisk(vhd_env::DefaultEnv(), path, options, &report), kOk) << path;
    return report;
  }
  void ExpectTable(const std::vector<Damage>& cases, const std::string& good) {
    const Bytes good_bytes = ReadAll(good);
    const std::string damaged = dir_ / ("damaged-" + std::to_string(++round_) + ".vhd");
    for (const Damage& d : cases) {
      Bytes bytes = good_bytes;
      d.apply(bytes);
      WriteAll(damaged, bytes);
      CheckOptions options;
      options.deep = true;
      options.follow_parents = false;
      CheckReport report;
      ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), damaged, options, &report), kOk) << d.what;
      std::vector<std::string> expected(d.check_errors.begin(), d.check_errors.end());
      EXPECT_EQ(ErrorKinds(report), expected) << d.what;
      // The opener refuses exactly what the check calls an error, bar the
      // footer copies it mends itself.
      if (d.open_status != kOk) {
        EXPECT_TRUE(report.HasErrors()) << d.what;
      }
      if (report.findings.empty()) continue;
      const CheckFinding& first = report.findings[0];
      EXPECT_EQ(first.repairable, d.repairable) << d.what;
      EXPECT_EQ(first.path, damaged) << d.what;
      EXPECT_LE(first.offset, bytes.size()) << d.what;
    }
  }

  ScratchDir dir_;
  std::string base_;
  std::string child_;
  int round_ = 0;
};

TEST_F(DiskCheck, GoodDiskAndChainHaveNoFindings) {
  CheckReport report = Check(child_, true);
  EXPECT_TRUE(report.findings.empty());
  ASSERT_EQ(report.levels.size(), 2u);
  EXPECT_EQ(report.levels[0].path, child_);
  EXPECT_EQ(report.levels[0].type, "differencing");
  EXPECT_EQ(report.levels[0].allocated_blocks, 1u);
  EXPECT_EQ(report.levels[1].path, base_);
  EXPECT_EQ(report.levels[1].type, "dynamic");
  EXPECT_EQ(report.levels[1].virtual_size, 8ull << 20);
  EXPECT_EQ(report.levels[1].block_size, 2u << 20);
  EXPECT_EQ(report.levels[1].allocated_blocks, 2u);
  EXPECT_EQ(report.levels[1].zero_blocks, 0u);
}

TEST_F(DiskCheck, DynamicDiskDamageTable) { ExpectTable(DynamicDiskDamage(), base_); }

TEST_F(DiskCheck, DifferencingDiskDamageTable) { ExpectTable(DifferencingDiskDamage(), child_); }

TEST_F(DiskCheck, FindingsCarryTheOffsetOfTheDamage) {
  Bytes bytes = ReadAll(base_);
  SetEntry(bytes, 1, 4 + 100);  // block 1 over block 0
  std::memset(bytes.data() + Tail(bytes), 0, 512);
  WriteAll(base_, bytes);
  CheckReport report = Check(base_);
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].kind, "footer-damaged");
  EXPECT_EQ(report.findings[0].offset, bytes.size() - 512);
  EXPECT_EQ(report.findings[1].kind, "entry-overlaps-block");
  EXPECT_EQ(report.findings[1].offset, 1536u + 4);
  EXPECT_FALSE(report.findings[1].repairable);
}

TEST_F(DiskCheck, MissingOrForeignParentIsAFindingOfTheChild) {
  const std::string other = dir_ / "other.vhd";
  MakeDisk(other, 8ull << 20);
  ASSERT_EQ(ReplacePath(other, base_), 0);  // same name, another identifier
  CheckReport report = Check(child_);
  ASSERT_EQ(ErrorKinds(report), std::vector<std::string>{"parent-id-mismatch"});
  EXPECT_EQ(report.findings[0].level, 0u);
  EXPECT_EQ(report.levels.size(), 1u);

  ASSERT_EQ(std::remove(base_.c_str()), 0);
  report = Check(child_);
  EXPECT_EQ(ErrorKinds(report), std::vector<std::string>{"parent-missing"});
}

TEST_F(DiskCheck, DamageInTheParentIsReportedAtItsLevel) {
  Bytes bytes = ReadAll(base_);
  SetEntry(bytes, 1, 3);
  WriteAll(base_, bytes);
  CheckReport report = Check(child_);
  ASSERT_EQ(ErrorKinds(report), std::vector<std::string>{"entry-over-metadata"});
  EXPECT_EQ(report.findings[0].level, 1u);
  EXPECT_EQ(report.findings[0].path, base_);
}

TEST_F(DiskCheck, DeepCheckCountsZeroBlocksAndZerosOverTheParent) {
  WriteThrough(base_, 2u << 20, std::vector<uint8_t>(4096, 0));   // a block of zeros
  WriteThrough(child_, 4u << 20, std::vector<uint8_t>(4096, 0));  // zeros over parent data
  CheckReport shallow = Check(child_);
  EXPECT_TRUE(shallow.findings.empty());
  EXPECT_EQ(shallow.levels[1].zero_blocks, 0u);

  CheckReport deep = Check(child_, true);
  EXPECT_FALSE(deep.HasErrors());
  ASSERT_EQ(deep.findings.size(), 1u);
  EXPECT_EQ(deep.findings[0].kind, "present-sectors-zero");
  EXPECT_EQ(deep.findings[0].severity, FindingSeverity::kWarning);
  EXPECT_EQ(deep.findings[0].level, 0u);
  ASSERT_EQ(deep.levels.size(), 2u);
  EXPECT_EQ(deep.levels[1].zero_blocks, 1u);
  EXPECT_EQ(deep.levels[1].reclaimable_bytes, (2u << 20) + 512u);
}

TEST_F(DiskCheck, DeepFindingsFollowTheirLevelsOwnAndPrecedeWhatTheWalkFoundNext) {
  WriteThrough(child_, 4u << 20, std::vector<uint8_t>(4096, 0));  // zeros over parent data
  Bytes bytes = ReadAll(base_);
  SetEntry(bytes, 1, 3);
  WriteAll(base_, bytes);
  auto kinds = [](const CheckReport& report) {
    std::vector<std::pair<size_t, std::string>> found;
    for (const CheckFinding& f : report.findings) found.emplace_back(f.level, f.kind);
    return found;
  };
  using Found = std::vector<std::pair<size_t, std::string>>;
  EXPECT_EQ(kinds(Check(child_, true)),
            (Found{{0, "present-sectors-zero"}, {1, "entry-over-metadata"}}));
  ASSERT_EQ(std::remove(base_.c_str()), 0);
  EXPECT_EQ(kinds(Check(child_, true)),
            (Found{{0, "present-sectors-zero"}, {0, "parent-missing"}}));
}

TEST_F(DiskCheck, FixedDiskSizeAgainstItsFile) {
  const std::string fixed = dir_ / "fixed.vhd";
  MakeDisk(fixed, 4ull << 20, DiskType::kFixed);
  EXPECT_TRUE(Check(fixed).findings.empty());
  Bytes bytes = ReadAll(fixed);
  bytes.insert(bytes.begin() + bytes.size() - 512, 512, 0);  // data longer than the footer says
  WriteAll(fixed, bytes);
  EXPECT_EQ(ErrorKinds(Check(fixed)), std::vector<std::string>{"fixed-size-mismatch"});
}

TEST_F(DiskCheck, AMissingDiskIsAFailure) {
  CheckReport report;
  EXPECT_EQ(CheckDisk(vhd_env::DefaultEnv(), dir_ / "absent.vhd", CheckOptions{}, &report),
            vhd::kFileNotFound);
}

}  // namespace
}  // namespace vhd_test
