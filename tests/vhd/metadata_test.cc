// Changing a disk's identifier and a child's parent.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "path_text.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

TEST(SetIdentifier, RewritesBothFooterCopies) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 4ull << 20);
  WriteThrough(path, 0, Pattern(4096, 1));
  UniqueId id;
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(0x10 * i + 1);
  {
    auto chain = OpenForWriting(path);
    ASSERT_EQ(chain->SetUniqueId(id), kOk);
  }
  std::vector<uint8_t> file = ReadAll(path);
  EXPECT_EQ(std::memcmp(file.data() + 68, id.data(), 16), 0);
  EXPECT_EQ(std::memcmp(file.data(), file.data() + file.size() - 512, 512), 0);
  auto chain = OpenForReading(path);
  EXPECT_EQ(chain->level(0).unique_id(), id);
  EXPECT_EQ(ReadThrough(path, 0, 4096), Pattern(4096, 1));
}

TEST(SetIdentifier, NeedsTheDiskOpenForWriting) {
  ScratchDir dir;
  MakeDisk(dir / "d.vhd", 4ull << 20);
  auto chain = OpenForReading(dir / "d.vhd");
  EXPECT_EQ(chain->SetUniqueId(UniqueId{}), vhd::kAccessDenied);
}

class SetParent : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    child_ = dir_ / "child.vhd";
    MakeDisk(base_, 4ull << 20);
    WriteThrough(base_, 0, Pattern(8192, 1));
    MakeChild(child_, base_);
    WriteThrough(child_, 4096, Pattern(512, 2, 8));
    expected_ = ReadThrough(child_, 0, 8192);
  }
  Status Repoint(const std::string& parent) {
    ChainOpenOptions o;
    o.open_parents = false;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    Status s = Chain::Open(vhd_env::DefaultEnv(), child_, o, &chain);
    if (s != kOk) return s;
    return chain->SetParentPath(parent);
  }
  std::vector<std::string> Candidates() {
    ChainOpenOptions o;
    o.open_parents = false;
    std::unique_ptr<Chain> chain;
    EXPECT_EQ(Chain::Open(vhd_env::DefaultEnv(), child_, o, &chain), kOk);
    std::vector<std::string> paths;
    EXPECT_EQ(chain->ParentCandidates(&paths), kOk);
    return paths;
  }
  ScratchDir dir_;
  std::string base_, child_;
  std::vector<uint8_t> expected_;
};

// Every level of an open chain says where it records its parent, as that
// level opened on its own does, and the file time of each is its file's.
TEST_F(SetParent, EachLevelOfAnOpenChainGivesItsParentPlacesAndFileTime) {
  const std::string grandchild = dir_ / "grandchild.vhd";
  MakeChild(grandchild, child_);
  auto chain = OpenForReading(grandchild);
  ASSERT_EQ(chain->level_count(), 3u);
  std::vector<std::string> paths;
  EXPECT_EQ(chain->ParentCandidates(0, &paths), kOk);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), child_);
  EXPECT_EQ(chain->ParentCandidates(1, &paths), kOk);
  EXPECT_EQ(paths, Candidates());
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), base_);
  EXPECT_EQ(chain->ParentCandidates(2, &paths), kInvalidType);
  EXPECT_EQ(chain->ParentCandidates(3, &paths), kInvalidParameter);
  EXPECT_TRUE(paths.empty());
  const std::string levels[] = {grandchild, child_, base_};
  for (size_t i = 0; i < 3; ++i) {
    struct stat st;
    ASSERT_EQ(stat(levels[i].c_str(), &st), 0);
    int64_t modified = 0;
    EXPECT_EQ(chain->level(i).GetModificationTime(&modified), kOk);
    EXPECT_EQ(modified, int64_t{st.st_mtime}) << levels[i];
  }
}

TEST_F(SetParent, FollowsAMovedParent) {
  ASSERT_EQ(MakeFolder(dir_ / "archive"), 0);
  std::string moved = InFolder(dir_ / "archive", "renamed.vhd");
  ASSERT_EQ(MovePath(base_, moved), 0);
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(Chain::Open(vhd_env::DefaultEnv(), child_, ChainOpenOptions(), &chain),
            vhd::kParentVhdNotFound);
  struct stat st;
  ASSERT_EQ(stat(moved.c_str(), &st), 0);
  ASSERT_EQ(Repoint(moved), kOk);
  EXPECT_EQ(ReadThrough(child_, 0, 8192), expected_);
  // The relative and absolute locators name the same file; the name is
  // tried beside the child last.
  EXPECT_EQ(Candidates(), (std::vector<std::string>{moved, dir_ / "renamed.vhd"}));
  auto reopened = OpenForReading(child_);
  const DynamicHeader& h = reopened->level(0).header();
  EXPECT_EQ(h.parent_unicode_name, u"renamed.vhd");
  EXPECT_EQ(h.parent_timestamp, uint32_t(st.st_mtime - 946684800));
  EXPECT_EQ(h.parent_locators[0].platform_code, kLocatorWindowsRelative);
  EXPECT_EQ(h.parent_locators[1].platform_code, kLocatorWindowsAbsolute);
  std::u16string text;
  ASSERT_EQ(reopened->level(0).ReadLocatorText(0, &text), kOk);
  EXPECT_EQ(text, u".\\archive\\renamed.vhd");
}

TEST_F(SetParent, RefusesAnotherDiskAndChangesNothing) {
  std::string other = dir_ / "other.vhd", bigger = dir_ / "bigger.vhd", text = dir_ / "t.vhd";
  MakeDisk(other, 4ull << 20);
  {
    ChainCreateOptions o;
    o.virtual_size = 8ull << 20;
    o.unique_id = OpenForReading(base_)->level(0).unique_id();
    std::unique_ptr<Chain> c;
    ASSERT_EQ(Chain::Create(vhd_env::DefaultEnv(), bigger, o, &c), kOk);
  }
  WriteAll(text, std::vector<uint8_t>(1024, 'x'));
  std::vector<uint8_t> before = ReadAll(child_);
  struct Case {
    std::string path;
    Status expected;
  } cases[] = {
      {other, vhd::kChildParentIdMismatch},       {bigger, vhd::kChildParentIdMismatch},
      {text, vhd::kChildParentIdMismatch},        {child_, vhd::kDifferencingChainCycleDetected},
      {dir_ / "missing.vhd", vhd::kFileNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Repoint(c.path), c.expected) << c.path;
    EXPECT_TRUE(ReadAll(child_) == before) << c.path;
  }
}

TEST_F(SetParent, OnlyForDifferencingDisks) {
  std::string other = dir_ / "other.vhd";
  MakeDisk(other, 4ull << 20);
  auto chain = OpenForWriting(other);
  EXPECT_EQ(chain->SetParentPath(base_), vhd::kInvalidType);
}

TEST_F(SetParent, RepeatedChangesAndLongPathsKeepTheChildSound) {
  // Spare locator slots take the first changes; a path too long for them
  // goes to the end of the file. Each time the child reads the same.
  std::string deep = dir_.path();
  while (deep.size() < 700) {
    deep = InFolder(deep, "a-rather-long-folder-name");
    ASSERT_EQ(MakeFolder(deep), 0);
  }
  std::string places[] = {dir_ / "p1.vhd", dir_ / "p2.vhd", InFolder(deep, "p3.vhd"),
                          dir_ / "p4.vhd"};
  std::string current = base_;
  for (const std::string& next : places) {
    ASSERT_EQ(MovePath(current, next), 0);
    ASSERT_EQ(Repoint(next), kOk) << next;
    EXPECT_EQ(ReadThrough(child_, 0, 8192), expected_) << next;
    EXPECT_EQ(Candidates().front(), next);
    current = next;
  }
  // More data still allocates cleanly after the appended locator text.
  WriteThrough(child_, 3u << 20, Pattern(512, 9));
  EXPECT_EQ(ReadThrough(child_, 3u << 20, 512), Pattern(512, 9));
  EXPECT_EQ(ReadThrough(child_, 0, 8192), expected_);
}

}  // namespace
}  // namespace vhd_test
