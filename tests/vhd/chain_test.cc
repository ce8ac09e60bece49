// Differencing chains: reads through the levels, parent resolution and its
// failures, and the cross-process image locks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ktvhd_test/fifo_watchdog.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"
#include "vhd_env/posix_file_system.h"

namespace vhd_test {

using ktvhd_test::FifoWatchdog;
using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

Status OpenStatus(const std::string& path, ChainOpenOptions o = ChainOpenOptions()) {
  std::unique_ptr<Chain> chain;
  return Chain::Open(vhd_env::DefaultEnv(), path, o, &chain);
}

void Move(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

TEST(ChainRead, EachSectorComesFromTheNearestLevelThatHoldsIt) {
  // Four levels with different block sizes; every level writes a few runs,
  // some overlapping those below, some not sector-aligned.
  ScratchDir dir;
  const uint64_t size = 6ull << 20;
  std::vector<uint8_t> model(size, 0);
  std::string names[] = {dir / "l0.vhd", dir / "l1.vhd", dir / "l2.vhd", dir / "l3.vhd"};
  MakeDisk(names[0], size, DiskType::kDynamic, 512u << 10);
  struct Write {
    uint64_t offset;
    size_t size;
  };
  const Write per_level[4][3] = {
      {{0, 3u << 20}, {(4u << 20) + 1, 4096}, {size - 512, 512}},
      {{512, 1024}, {(1u << 20) - 100, 300}, {5u << 20, 1u << 20}},
      {{(2u << 20) - 512, 1024}, {0, 512}, {3u << 20, 4096}},
      {{100, 1}, {(1u << 20) + 4096, 1u << 20}, {size - 4096, 4096}},
  };
  for (int level = 0; level < 4; ++level) {
    if (level > 0) MakeChild(names[level], names[level - 1]);
    auto chain = OpenForWriting(names[level]);
    uint32_t seed = 10 * level;
    for (const Write& w : per_level[level]) {
      std::vector<uint8_t> data = Pattern(w.size, ++seed);
      ASSERT_EQ(chain->Write(w.offset, data.data(), data.size()), kOk);
      std::memcpy(model.data() + w.offset, data.data(), w.size);
    }
    ASSERT_EQ(chain->Close(), kOk);
  }
  auto chain = OpenForReading(names[3]);
  ASSERT_EQ(chain->level_count(), 4u);
  std::vector<uint8_t> got(size);
  ASSERT_EQ(chain->Read(0, got.data(), size), kOk);
  EXPECT_TRUE(got == model);
  // The same through a read crossing levels at odd offsets.
  std::vector<uint8_t> piece(777777);
  ASSERT_EQ(chain->Read(12345, piece.data(), piece.size()), kOk);
  EXPECT_EQ(std::memcmp(piece.data(), model.data() + 12345, piece.size()), 0);
}

TEST(ChainRead, ChildWithoutParentsReadsOnlyItsOwnSectors) {
  ScratchDir dir;
  MakeDisk(dir / "base.vhd", 4ull << 20);
  WriteThrough(dir / "base.vhd", 0, std::vector<uint8_t>(8192, 0xAB));
  MakeChild(dir / "child.vhd", dir / "base.vhd");
  WriteThrough(dir / "child.vhd", 4096, std::vector<uint8_t>(512, 0x11));
  ASSERT_EQ(unlink((dir / "base.vhd").c_str()), 0);
  ChainOpenOptions o;
  o.open_parents = false;
  std::unique_ptr<Chain> chain;
  ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), dir / "child.vhd", o, &chain), kOk);
  EXPECT_EQ(chain->level_count(), 1u);
  std::vector<uint8_t> got(8192);
  ASSERT_EQ(chain->Read(0, got.data(), got.size()), kOk);
  std::vector<uint8_t> expected(8192, 0);
  std::fill(expected.begin() + 4096, expected.begin() + 4608, 0x11);
  EXPECT_EQ(got, expected);
}

class ParentResolution : public ::testing::Test {
 protected:
  // base.vhd and sub/child.vhd, so the relative locator is "..\base.vhd".
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
    MakeDisk(dir_ / "base.vhd", 4ull << 20);
    WriteThrough(dir_ / "base.vhd", 0, std::vector<uint8_t>(512, 0xBA));
    MakeChild(dir_ / "sub/child.vhd", dir_ / "base.vhd");
  }
  std::string ParentFound(const std::string& child) {
    auto chain = OpenForReading(child);
    return chain->level_count() > 1 ? chain->level(1).path() : "";
  }
  ScratchDir dir_;
};

TEST_F(ParentResolution, RelativeLocatorWinsOverAbsolute) {
  // The whole tree moves: the absolute locator now names the old place,
  // where a copy of the base still is; the relative one names the new.
  ASSERT_EQ(mkdir((dir_ / "moved").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ / "moved/sub").c_str(), 0700), 0);
  Move(dir_ / "sub/child.vhd", dir_ / "moved/sub/child.vhd");
  ASSERT_EQ(link((dir_ / "base.vhd").c_str(), (dir_ / "moved/base.vhd").c_str()), 0);
  EXPECT_EQ(ParentFound(dir_ / "moved/sub/child.vhd"), dir_ / "moved/base.vhd");
}

TEST_F(ParentResolution, AbsoluteLocatorWhenTheRelativeOneFails) {
  Move(dir_ / "sub/child.vhd", dir_ / "child.vhd");  // "..\base.vhd" now misses
  EXPECT_EQ(ParentFound(dir_ / "child.vhd"), dir_ / "base.vhd");
}

TEST_F(ParentResolution, ParentNameBesideTheChildLast) {
  ASSERT_EQ(mkdir((dir_ / "else").c_str(), 0700), 0);
  Move(dir_ / "sub/child.vhd", dir_ / "else/child.vhd");
  Move(dir_ / "base.vhd", dir_ / "else/base.vhd");
  EXPECT_EQ(ParentFound(dir_ / "else/child.vhd"), dir_ / "else/base.vhd");
  EXPECT_EQ(ReadThrough(dir_ / "else/child.vhd", 0, 512), std::vector<uint8_t>(512, 0xBA));
}

TEST_F(ParentResolution, FailuresHaveTheirOwnCodes) {
  std::string child = dir_ / "sub/child.vhd";
  std::string base = dir_ / "base.vhd";
  std::string saved = dir_ / "saved.vhd";
  Move(base, saved);
  EXPECT_EQ(OpenStatus(child), vhd::kParentVhdNotFound);

  MakeDisk(base, 4ull << 20);  // same size, another identifier
  EXPECT_EQ(OpenStatus(child), vhd::kChildParentIdMismatch);
  unlink(base.c_str());

  {
    // The parent's identifier on a disk of another size.
    auto original = OpenForReading(saved);
    ChainCreateOptions o;
    o.virtual_size = 8ull << 20;
    o.unique_id = original->level(0).unique_id();
    std::unique_ptr<Chain> other;
    ASSERT_EQ(Chain::Create(vhd_env::DefaultEnv(), base, o, &other), kOk);
  }
  EXPECT_EQ(OpenStatus(child), vhd::kChildParentSizeMismatch);
  unlink(base.c_str());

  WriteAll(base, std::vector<uint8_t>(4096, 0));  // not a disk at all
  EXPECT_EQ(OpenStatus(child), vhd::kDifferencingChainErrorInParent);
  unlink(base.c_str());

  Move(saved, base);
  EXPECT_EQ(OpenStatus(child), kOk);
  ChainOpenOptions no_parents;
  no_parents.open_parents = false;
  unlink(base.c_str());
  EXPECT_EQ(OpenStatus(child, no_parents), kOk);
}

TEST_F(ParentResolution, ACycleIsDetected) {
  // A disk that claims the base's identifier but is itself a child of
  // the child, put where the base was.
  std::string child = dir_ / "sub/child.vhd";
  UniqueId base_id = OpenForReading(dir_ / "base.vhd")->level(0).unique_id();
  ChainCreateOptions o;
  o.parent_path = child;
  o.unique_id = base_id;
  {
    std::unique_ptr<Chain> loop;
    ASSERT_EQ(Chain::Create(vhd_env::DefaultEnv(), dir_ / "loop.vhd", o, &loop), kOk);
  }
  Move(dir_ / "loop.vhd", dir_ / "base.vhd");
  EXPECT_EQ(OpenStatus(child), vhd::kDifferencingChainCycleDetected);
}

TEST_F(ParentResolution, ReadWriteDepthOpensThatManyLevelsForWriting) {
  auto chain = OpenForWriting(dir_ / "sub/child.vhd", 2);
  EXPECT_TRUE(chain->level(0).writable());
  EXPECT_TRUE(chain->level(1).writable());
  auto shallow = std::unique_ptr<Chain>();
  chain.reset();
  shallow = OpenForWriting(dir_ / "sub/child.vhd", 1);
  EXPECT_TRUE(shallow->level(0).writable());
  EXPECT_FALSE(shallow->level(1).writable());
}

class Locks : public ParentResolution {};

TEST_F(Locks, OneWriterOrManyReadersPerFile) {
  std::string child = dir_ / "sub/child.vhd", base = dir_ / "base.vhd";
  ChainOpenOptions write, read, info;
  write.writable_levels = 1;
  info.lock_policy = LockPolicy::kNone;
  {
    std::unique_ptr<Chain> writer;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), child, write, &writer), kOk);
    EXPECT_EQ(OpenStatus(child, write), vhd::kSharingViolation);
    EXPECT_EQ(OpenStatus(child, read), vhd::kSharingViolation);
    EXPECT_EQ(OpenStatus(child, info), kOk) << "information needs no lock";
    // The base is only read through the child: other readers are fine,
    // a writer is not.
    EXPECT_EQ(OpenStatus(base, read), kOk);
    EXPECT_EQ(OpenStatus(base, write), vhd::kSharingViolation);
  }
  {
    std::unique_ptr<Chain> reader;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), child, read, &reader), kOk);
    EXPECT_EQ(OpenStatus(child, read), kOk);
    EXPECT_EQ(OpenStatus(child, write), vhd::kSharingViolation);
  }
  EXPECT_EQ(OpenStatus(child, write), kOk) << "closing released the locks";
}

TEST_F(Locks, HoldAcrossProcesses) {
  std::string child = dir_ / "sub/child.vhd";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ChainOpenOptions for_writing;
    for_writing.writable_levels = 1;
    std::unique_ptr<Chain> writer;
    char status =
        Chain::Open(vhd_env::DefaultEnv(), child, for_writing, &writer) == kOk ? 'y' : 'n';
    if (::write(ready[1], &status, 1) != 1) _exit(1);
    char c;
    if (::read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  ChainOpenOptions read_only;
  EXPECT_EQ(OpenStatus(child, read_only), vhd::kSharingViolation);
  EXPECT_EQ(write(done[1], "x", 1), 1);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_EQ(OpenStatus(child, read_only), kOk);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Locks, ADuplicatedDescriptorKeepsTheLockAndCanCarryTheChain) {
  // What an attachment does: the levels' descriptors go to another holder
  // (a server process), which assembles its own chain over them.
  std::string child = dir_ / "sub/child.vhd";
  std::vector<int> copies;
  {
    auto chain = OpenForWriting(child);
    for (size_t i = 0; i < chain->level_count(); ++i) {
      copies.push_back(dup(chain->level(i).descriptor()));
    }
  }
  ChainOpenOptions read_only;
  EXPECT_EQ(OpenStatus(child, read_only), vhd::kSharingViolation) << "the copy holds the lock";
  std::vector<std::unique_ptr<Image>> levels;
  for (size_t i = 0; i < copies.size(); ++i) {
    std::unique_ptr<Image> image;
    ASSERT_EQ(Image::Load(vhd_env::AdoptDescriptor(copies[i]), "level", i == 0, &image), kOk);
    levels.push_back(std::move(image));
  }
  std::unique_ptr<Chain> assembled;
  ASSERT_EQ(Chain::Assemble(vhd_env::DefaultEnv(), std::move(levels), LockPolicy::kByAccess, true,
                            &assembled),
            kOk);
  std::vector<uint8_t> data = Pattern(4096, 8);
  ASSERT_EQ(assembled->Write(8192, data.data(), data.size()), kOk);
  std::vector<uint8_t> got(512);
  ASSERT_EQ(assembled->Read(0, got.data(), got.size()), kOk);
  EXPECT_EQ(got, std::vector<uint8_t>(512, 0xBA)) << "the parent shows through";
  assembled.reset();
  EXPECT_EQ(ReadThrough(child, 8192, 4096), data);
}

TEST_F(Locks, AChildWhoseParentHasAWriterReportsTheSharingViolation) {
  // A parent held by a writer outranks every other failed candidate: with
  // another disk under the parent's name beside the child, too.
  const std::string child = dir_ / "sub/child.vhd";
  ChainOpenOptions read, write;
  write.writable_levels = 1;
  for (bool other_disk_beside : {false, true}) {
    SCOPED_TRACE(other_disk_beside ? "another disk beside the child" : "no other candidate");
    if (other_disk_beside) MakeDisk(dir_ / "sub/base.vhd", 4ull << 20);
    {
      auto writer = OpenForWriting(dir_ / "base.vhd");
      EXPECT_EQ(OpenStatus(child, read), vhd::kSharingViolation);
      EXPECT_EQ(OpenStatus(child, write), vhd::kSharingViolation);
    }
    EXPECT_EQ(OpenStatus(child, read), kOk) << "the writer is gone";
  }
}

TEST(ChainAssemble, RefusesLevelsThatDoNotBelongTogether) {
  ScratchDir dir;
  MakeDisk(dir / "base.vhd", 4ull << 20);
  MakeDisk(dir / "other.vhd", 4ull << 20);
  MakeChild(dir / "child.vhd", dir / "base.vhd");
  std::vector<std::unique_ptr<Image>> levels(2);
  ASSERT_EQ(Image::Open(vhd_env::DefaultEnv(), dir / "child.vhd", FileAccess::kReadOnly,
                        LockMode::kShared, &levels[0]),
            kOk);
  ASSERT_EQ(Image::Open(vhd_env::DefaultEnv(), dir / "other.vhd", FileAccess::kReadOnly,
                        LockMode::kShared, &levels[1]),
            kOk);
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(Chain::Assemble(vhd_env::DefaultEnv(), std::move(levels), LockPolicy::kByAccess, true,
                            &chain),
            vhd::kChildParentIdMismatch);
}

class SpecialFiles : public ParentResolution {};

TEST_F(SpecialFiles, AFifoOrDeviceIsRefusedAtOnceAsDiskOrParent) {
  // base.vhd is replaced by the special file, then reached as the disk
  // itself, as the parent through the locators, and as the parent through
  // the parent name only (the child moved next to it, with its locators
  // pointing nowhere).
  std::string base = dir_ / "base.vhd";
  std::string child = dir_ / "sub/child.vhd";
  ASSERT_EQ(mkdir((dir_ / "else").c_str(), 0700), 0);
  ASSERT_EQ(link(child.c_str(), (dir_ / "else/child.vhd").c_str()), 0);
  ASSERT_EQ(unlink(base.c_str()), 0);
  struct Case {
    const char* what;
    bool fifo;  // else a symbolic link to a character device
  };
  for (const Case& c : {Case{"fifo", true}, Case{"/dev/zero", false}}) {
    SCOPED_TRACE(c.what);
    std::string special = dir_ / "else/base.vhd";
    if (c.fifo) {
      ASSERT_EQ(mkfifo(base.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink("/dev/zero", base.c_str()), 0);
    }
    ASSERT_EQ(link(base.c_str(), special.c_str()), 0);
    FifoWatchdog base_watchdog(base), special_watchdog(special);
    ChainOpenOptions write;
    write.writable_levels = 1;
    EXPECT_EQ(OpenStatus(base), vhd::kNotVirtualDisk);
    EXPECT_EQ(OpenStatus(base, write), vhd::kNotVirtualDisk);
    EXPECT_EQ(OpenStatus(child), vhd::kDifferencingChainErrorInParent);
    EXPECT_EQ(OpenStatus(child, write), vhd::kDifferencingChainErrorInParent);
    Move(base, dir_ / "elsewhere");  // the locators now miss; the name finds it
    EXPECT_EQ(OpenStatus(dir_ / "else/child.vhd"), vhd::kDifferencingChainErrorInParent);
    ChainCreateOptions o;
    o.parent_path = special;
    std::unique_ptr<Chain> created;
    EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), dir_ / "new.vhd", o, &created),
              vhd::kNotVirtualDisk);
    EXPECT_FALSE(FileExists(dir_ / "new.vhd"));
    EXPECT_FALSE(base_watchdog.fired());
    EXPECT_FALSE(special_watchdog.fired());
    unlink((dir_ / "elsewhere").c_str());
    unlink(special.c_str());
  }
}

// A chain of `levels` disks, name0.vhd (the base) to name<levels-1>.vhd,
// built from the top down so that no creation opens more than one level:
// each disk is first made as a base with the identifier its child expects,
// the child is made over it, and then it is made again as a child of the
// next stand-in below, with the same identifier.
std::string BuildChain(const ScratchDir& dir, const std::string& name, size_t levels) {
  auto path = [&](size_t level) { return dir / (name + std::to_string(level) + ".vhd"); };
  auto id = [](size_t level) {
    UniqueId u{};
    u[0] = 0x5A;
    u[1] = static_cast<uint8_t>(level);
    u[2] = static_cast<uint8_t>(level >> 8);
    return u;
  };
  auto make = [&](size_t level, bool as_child) {
    unlink(path(level).c_str());
    ChainCreateOptions o;
    o.unique_id = id(level);
    if (as_child) {
      o.parent_path = path(level - 1);
    } else {
      o.virtual_size = 4ull << 20;
    }
    std::unique_ptr<Chain> made;
    EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), path(level), o, &made), kOk) << level;
  };
  for (size_t level = levels - 1; level > 0; --level) {
    make(level - 1, false);  // a stand-in for the parent
    make(level, true);
  }
  return path(levels - 1);
}

TEST(ChainDepth, CreationRefusesALevelNoOpenWouldAccept) {
  ScratchDir dir;
  const std::string deepest = BuildChain(dir, "a", kMaxChainDepth);
  auto chain = OpenForReading(deepest);
  EXPECT_EQ(chain->level_count(), kMaxChainDepth);
  chain.reset();

  ChainCreateOptions o;
  o.parent_path = deepest;
  std::unique_ptr<Chain> created;
  EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), dir / "one-too-many.vhd", o, &created),
            vhd::kVirtualDiskLimitation);
  EXPECT_FALSE(FileExists(dir / "one-too-many.vhd"));

  // Made by another writer, a deeper chain is refused with the same code,
  // for reading and for writing.
  const std::string too_deep = BuildChain(dir, "b", kMaxChainDepth + 1);
  EXPECT_EQ(OpenStatus(too_deep), vhd::kVirtualDiskLimitation);
  ChainOpenOptions write;
  write.writable_levels = 1;
  EXPECT_EQ(OpenStatus(too_deep, write), vhd::kVirtualDiskLimitation);
  ChainOpenOptions no_parents;
  no_parents.open_parents = false;
  EXPECT_EQ(OpenStatus(too_deep, no_parents), kOk) << "the top level alone opens";
}

TEST(ChainDepth, ReParentingRefusesAChainNoOpenWouldAccept) {
  // A child made over a stand-in, then re-pointed at the tops of two chains
  // given the stand-in's identifier: one that leaves the child 256 levels
  // deep, one that would leave it 257.
  ScratchDir dir;
  const std::string fits = BuildChain(dir, "a", kMaxChainDepth - 1);
  const std::string too_deep = BuildChain(dir, "b", kMaxChainDepth);
  MakeDisk(dir / "stand-in.vhd", 4ull << 20);
  const UniqueId stand_in_id = OpenForReading(dir / "stand-in.vhd")->level(0).unique_id();
  for (const std::string& top : {fits, too_deep}) {
    ASSERT_EQ(OpenForWriting(top)->SetUniqueId(stand_in_id), kOk) << top;
  }
  const std::string child = dir / "child.vhd";
  MakeChild(child, dir / "stand-in.vhd");
  WriteThrough(child, 4096, std::vector<uint8_t>(512, 0x33));

  auto repoint = [&](const std::string& parent) {
    ChainOpenOptions o;
    o.open_parents = false;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    Status s = Chain::Open(vhd_env::DefaultEnv(), child, o, &chain);
    return s == kOk ? chain->SetParentPath(parent) : s;
  };
  const std::vector<uint8_t> before = ReadAll(child);
  EXPECT_EQ(repoint(too_deep), vhd::kVirtualDiskLimitation);
  EXPECT_TRUE(ReadAll(child) == before) << "nothing written";
  EXPECT_EQ(OpenForReading(child)->level_count(), 2u) << "still over the stand-in";

  ASSERT_EQ(repoint(fits), kOk);
  auto chain = OpenForReading(child);
  EXPECT_EQ(chain->level_count(), kMaxChainDepth);
  EXPECT_EQ(chain->level(1).path(), fits);
}

TEST(ChainCycle, ReParentingRefusesAParentWhoseChainPassesThroughTheChild) {
  // base <- child <- level2 <- level3. Each candidate takes the base's
  // identifier so the child would accept it as its parent; each leads back
  // to the child.
  struct Case {
    const char* name;
    int levels_above_child;  // 0: the child itself, under a second name
  };
  for (const Case& c : {Case{"itself", 0}, Case{"its child", 1}, Case{"its grandchild", 2}}) {
    ScratchDir dir;
    MakeDisk(dir / "base.vhd", 4ull << 20);
    const UniqueId base_id = OpenForReading(dir / "base.vhd")->level(0).unique_id();
    const std::string child = dir / "child.vhd";
    MakeChild(child, dir / "base.vhd");
    WriteThrough(child, 4096, std::vector<uint8_t>(512, 0x44));
    std::string parent = dir / "second-name.vhd";
    ASSERT_EQ(link(child.c_str(), parent.c_str()), 0);
    std::string below = child;
    for (int level = 0; level < c.levels_above_child; ++level) {
      parent = dir / ("level" + std::to_string(level + 2) + ".vhd");
      MakeChild(parent, below);
      below = parent;
    }
    if (c.levels_above_child > 0) {
      ASSERT_EQ(OpenForWriting(parent)->SetUniqueId(base_id), kOk);
    }

    const std::vector<uint8_t> before = ReadAll(child);
    ChainOpenOptions o;
    o.open_parents = false;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), child, o, &chain), kOk);
    EXPECT_EQ(chain->SetParentPath(parent), vhd::kDifferencingChainCycleDetected) << c.name;
    chain.reset();
    EXPECT_TRUE(ReadAll(child) == before) << c.name << ": nothing written";
    auto reopened = OpenForReading(child);
    ASSERT_EQ(reopened->level_count(), 2u) << c.name << ": still over the base";
    EXPECT_EQ(reopened->level(1).path(), dir / "base.vhd") << c.name;
  }
}

// A backslash separates a locator's components, so a parent whose path
// holds one (a file "base\1.vhd", a folder "a\b") would be recorded as
// another path the child never finds: refused, nothing written.
TEST(ParentLocators, AParentPathHoldingABackslashIsRefusedAndNothingWritten) {
  ScratchDir dir;
  MakeDisk(dir / "base.vhd", 4ull << 20);
  ASSERT_EQ(mkdir((dir / "a\\b").c_str(), 0755), 0);
  const std::string child = dir / "child.vhd";
  MakeChild(child, dir / "base.vhd");
  for (const std::string& parent : {dir / "base\\1.vhd", dir / "a\\b/base.vhd"}) {
    SCOPED_TRACE(parent);
    ASSERT_EQ(link((dir / "base.vhd").c_str(), parent.c_str()), 0);  // the same disk
    ChainCreateOptions create;
    create.parent_path = parent;
    std::unique_ptr<Chain> created;
    EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), dir / "new.vhd", create, &created),
              vhd::kInvalidName);
    EXPECT_FALSE(FileExists(dir / "new.vhd"));

    const std::vector<uint8_t> before = ReadAll(child);
    ChainOpenOptions o;
    o.open_parents = false;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), child, o, &chain), kOk);
    EXPECT_EQ(chain->SetParentPath(parent), vhd::kInvalidName);
    chain.reset();
    EXPECT_TRUE(ReadAll(child) == before) << "nothing written";
    EXPECT_EQ(OpenForReading(child)->level(1).path(), dir / "base.vhd");
  }
}

}  // namespace
}  // namespace vhd_test
