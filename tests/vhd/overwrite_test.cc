// Overwriting sectors the disk already holds, where they lie: it changes
// those bytes of the file and nothing else, through the File interface (so
// the fault-injecting double sees it), and a crash at any of its writes
// leaves every sector old or new.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "vhd_test/crash_harness.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 512u << 10;
constexpr uint64_t kSize = 4 * kMiB;

// A dynamic disk holding block 1, and a child over it holding 8 KiB at the
// start of its block 2 (the rest of that block is the parent's).
struct Disks {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  Disks() {
    MakeDisk(base, kSize, DiskType::kDynamic, kBlock);
    WriteThrough(base, kBlock, Pattern(kBlock, 1, kBlock / 512));
    MakeChild(child, base);
    WriteThrough(child, 2 * kBlock, Pattern(8192, 2, 2 * kBlock / 512));
  }
};

std::unique_ptr<Chain> OpenWith(Env& env, const std::string& path, uint32_t writable_levels) {
  ChainOpenOptions o;
  o.writable_levels = writable_levels;
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(Chain::Open(env, path, o, &chain), kOk);
  return chain;
}

// Where the range lies in the disk's own file, from the extent map.
uint64_t FileOffsetOf(Chain& chain, uint64_t offset, uint64_t length) {
  std::vector<DataExtent> extents;
  EXPECT_EQ(chain.MapExtents(offset, length, &extents), kOk);
  EXPECT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents.empty() ? kZeroExtent : extents[0].level, 0u);
  return extents.empty() ? 0 : extents[0].file_offset;
}

TEST(Overwrite, HeldSectorsChangeWhereTheyLieAndNothingElseDoes) {
  struct Case {
    const char* what;
    bool child;
    uint64_t offset;
    size_t size;
  } cases[] = {
      {"a dynamic disk's block, in the middle", false, kBlock + 4096, 8192},
      {"a dynamic disk's whole block", false, kBlock, kBlock},
      {"the sectors a child holds", true, 2 * kBlock + 512, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disks d;
    const std::string& path = c.child ? d.child : d.base;
    Bytes before = ReadAll(path);
    Bytes data = Pattern(c.size, 9, c.offset / 512);
    uint64_t at = 0;
    {
      auto chain = OpenWith(vhd_env::DefaultEnv(), path, 1);
      ASSERT_TRUE(chain);
      at = FileOffsetOf(*chain, c.offset, c.size);
      bool written = false;
      ASSERT_EQ(chain->OverwritePresent(c.offset, data.data(), data.size(), &written), kOk);
      EXPECT_TRUE(written);
      Bytes back(c.size);
      ASSERT_EQ(chain->Read(c.offset, back.data(), back.size()), kOk);
      EXPECT_EQ(back, data);
      ASSERT_EQ(chain->Close(), kOk);
    }
    Bytes expected = before;
    std::memcpy(expected.data() + at, data.data(), data.size());
    EXPECT_TRUE(ReadAll(path) == expected) << "only the range's bytes changed in the file";
  }
}

TEST(Overwrite, WhatTheDiskDoesNotHoldInOneRunIsLeftToWrite) {
  struct Case {
    const char* what;
    bool child;
    uint32_t writable_levels;
    uint64_t offset;
    size_t size;
  } cases[] = {
      {"a block the disk never allocated", false, 1, 0, 4096},
      {"running into an unallocated block", false, 1, 2 * kBlock - 4096, 8192},
      {"across two blocks", false, 1, kBlock - 4096, 8192},
      {"sectors of the child's block it does not hold", true, 1, 2 * kBlock + 8192, 512},
      {"partly held by the child", true, 1, 2 * kBlock + 4096, 8192},
      {"the parent's sectors", true, 2, kBlock, 512},
      {"a read-only disk", false, 0, kBlock, 512},
      {"offset off a sector", false, 1, kBlock + 100, 512},
      {"length off a sector", false, 1, kBlock, 700},
      {"nothing", false, 1, kBlock, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disks d;
    Bytes base_before = ReadAll(d.base), child_before = ReadAll(d.child);
    Bytes data = Pattern(c.size, 9);
    {
      auto chain = OpenWith(vhd_env::DefaultEnv(), c.child ? d.child : d.base, c.writable_levels);
      ASSERT_TRUE(chain);
      bool written = true;
      EXPECT_EQ(chain->OverwritePresent(c.offset, data.data(), data.size(), &written), kOk);
      EXPECT_FALSE(written);
    }
    EXPECT_TRUE(ReadAll(d.base) == base_before);
    EXPECT_TRUE(ReadAll(d.child) == child_before);
  }
}

TEST(Overwrite, RangesLeavingTheDiskAreRefused) {
  Disks d;
  auto chain = OpenWith(vhd_env::DefaultEnv(), d.base, 1);
  ASSERT_TRUE(chain);
  Bytes data(1024);
  for (uint64_t offset : {kSize - 512, kSize, ~uint64_t{0} - 511}) {
    bool written = true;
    EXPECT_EQ(chain->OverwritePresent(offset, data.data(), data.size(), &written),
              vhd::kInvalidParameter)
        << offset;
    EXPECT_FALSE(written);
  }
}

TEST(Overwrite, GoesThroughTheFileInterface) {
  // One write of the double's: a failure there is the call's result.
  Disks d;
  Bytes before = ReadAll(d.base);
  FaultInjectingEnv env(vhd_env::DefaultEnv());
  auto chain = OpenWith(env, d.base, 1);
  ASSERT_TRUE(chain);
  const uint64_t mutations = env.mutation_count();
  env.FailAt(mutations + 1, EIO);
  Bytes data = Pattern(4096, 9);
  bool written = true;
  EXPECT_EQ(chain->OverwritePresent(kBlock, data.data(), data.size(), &written), vhd::kIoDevice);
  EXPECT_FALSE(written);
  EXPECT_EQ(env.mutation_count(), mutations + 1);
  ASSERT_EQ(chain->OverwritePresent(kBlock, data.data(), data.size(), &written), kOk);
  EXPECT_TRUE(written);
  EXPECT_EQ(env.mutation_count(), mutations + 2);
  EXPECT_TRUE(ReadAll(d.base) == before) << "unsynced: nothing reached the file yet";
  ASSERT_EQ(chain->Flush(), kOk);
  chain.reset();
  EXPECT_EQ(ReadThrough(d.base, kBlock, data.size()), data);
}

// Sector by sector: old or new content; true when all of it is new.
bool ExpectOldOrNew(const Bytes& now, const Bytes& old_content, const Bytes& new_content) {
  bool all_new = true;
  for (size_t s = 0; s < now.size() / 512; ++s) {
    bool is_old = std::memcmp(&now[s * 512], &old_content[s * 512], 512) == 0;
    bool is_new = std::memcmp(&now[s * 512], &new_content[s * 512], 512) == 0;
    EXPECT_TRUE(is_old || is_new) << "sector " << s;
    all_new = all_new && is_new;
  }
  return all_new;
}

TEST(Overwrite, ACrashAtAnyWriteLeavesEverySectorOldOrNew) {
  for (bool child : {false, true}) {
    for (Fault fault : kAllFaults) {
      SCOPED_TRACE(std::string(child ? "child, " : "dynamic disk, ") + FaultName(fault));
      Disks d;
      const std::string path = child ? d.child : d.base;
      // A run that is held, inside a block whose other sectors stay put.
      const uint64_t offset = child ? 2 * kBlock + 1024 : kBlock + 8192;
      const size_t size = child ? 4096 : 64 * 1024;
      const Bytes old_disk = ReadThrough(path, 0, kSize);
      Bytes new_disk = old_disk;
      const Bytes data = Pattern(size, 7, offset / 512);
      std::memcpy(new_disk.data() + offset, data.data(), size);
      const uint64_t mutations = InjectAtEveryMutation(
          d.dir.path(), fault,
          [&](Env& env) {
            auto chain = OpenWith(env, path, 1);
            if (!chain) return;
            bool written = false;
            if (chain->OverwritePresent(offset, data.data(), data.size(), &written) == kOk) {
              EXPECT_TRUE(written);
            }
            chain->Close();
          },
          [&](bool completed) {
            Bytes now = ReadThrough(path, 0, kSize);
            bool all_new = ExpectOldOrNew(now, old_disk, new_disk);
            if (completed) {
              EXPECT_TRUE(all_new) << "a run without faults writes it all";
            }
            EXPECT_EQ(ReadThrough(d.base, 0, kSize).size(), kSize);
          });
      // The write itself and the sync of closing.
      EXPECT_GE(mutations, 2u);
    }
  }
}

}  // namespace
}  // namespace vhd_test
