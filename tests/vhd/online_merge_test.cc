// Merging a level of an open chain while other threads read and write it,
// the switch that drops the level, a crash at every write of both, and
// what the merge refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "vhd_test/crash_harness.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "parent_switch.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"
#include "vhd/online_merge.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

// Small enough for a crash at every write; the threads' test takes a
// larger disk, so that the merge has many steps for them to run between.
constexpr uint64_t kSmallDisk = 4ull << 20;
constexpr uint64_t kLargeDisk = 32ull << 20;
constexpr uint32_t kBlock = 512u << 10;

// A chain of `levels` files, l0.vhd (the base) up to the top, each level
// holding runs of its own pattern: some over runs of the levels below,
// some in blocks they lack, some partial sectors' worth of blocks.
std::vector<std::string> MakeChain(const ScratchDir& dir, size_t levels,
                                   uint64_t disk_size = kSmallDisk,
                                   DiskType base = DiskType::kDynamic) {
  const uint64_t sectors = disk_size / kSectorSize;
  std::vector<std::string> files;
  std::mt19937 random(7);
  for (size_t i = 0; i < levels; ++i) {
    files.push_back(dir / ("l" + std::to_string(i) + ".vhd"));
    if (i == 0) {
      MakeDisk(files[0], disk_size, base, kBlock);
    } else {
      MakeChild(files[i], files[i - 1]);
    }
    auto chain = OpenForWriting(files[i]);
    for (int run = 0; run < 6; ++run) {
      const uint64_t first = random() % (sectors - 300);
      const uint64_t count = 1 + random() % 300;
      std::vector<uint8_t> data = Pattern(count * kSectorSize, 100 + i, first);
      EXPECT_EQ(chain->WriteSectors(first, count, data.data()), kOk);
    }
    // Every level writes into the range the test's writer uses.
    std::vector<uint8_t> data = Pattern(64 * kSectorSize, 100 + i, 2100 + 40 * i);
    EXPECT_EQ(chain->WriteSectors(2100 + 40 * i, 64, data.data()), kOk);
    EXPECT_EQ(chain->Close(), kOk);
  }
  return {files.rbegin(), files.rend()};  // top first, as the chain has them
}

std::vector<uint8_t> ReadAllSectors(Chain& chain) {
  std::vector<uint8_t> bytes(chain.virtual_size());
  EXPECT_EQ(chain.ReadSectors(0, bytes.size() / kSectorSize, bytes.data()), kOk);
  return bytes;
}

std::string NameOfPath(const std::string& path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

std::vector<std::string> LevelNames(Chain& chain) {
  std::vector<std::string> names;
  for (size_t i = 0; i < chain.level_count(); ++i)
    names.push_back(NameOfPath(chain.level(i).path()));
  return names;
}

// What the writer thread writes: a sector that says which sector and which
// write it is, so a reader recognises it wherever it looks.
constexpr uint64_t kWriterFirst = 2048, kWriterSectors = 512;
constexpr char kStampMagic[8] = {'W', 'R', 'I', 'T', 'T', 'E', 'N', '!'};

std::vector<uint8_t> Stamp(uint64_t sector, uint64_t generation) {
  std::vector<uint8_t> s(kSectorSize);
  std::memcpy(s.data(), kStampMagic, 8);
  std::memcpy(s.data() + 8, &sector, 8);
  std::memcpy(s.data() + 16, &generation, 8);
  for (size_t i = 24; i < kSectorSize; ++i)
    s[i] = static_cast<uint8_t>(sector * 31 + generation + i);
  return s;
}

bool InWriterRange(uint64_t sector) {
  return sector >= kWriterFirst && sector < kWriterFirst + kWriterSectors;
}

struct MergeCase {
  const char* name;
  size_t levels;
  size_t level;
  uint32_t depth;
  std::vector<std::string> after;  // the chain's files afterwards, top first
  DiskType base = DiskType::kDynamic;
};

const MergeCase kMergeCases[] = {
    {"MidIntoBase", 3, 1, 1, {"l2.vhd", "l0.vhd"}},
    {"MidIntoAFixedBase", 3, 1, 1, {"l2.vhd", "l0.vhd"}, DiskType::kFixed},
    {"IntoADifferencingLevel", 4, 1, 1, {"l3.vhd", "l1.vhd", "l0.vhd"}},
    {"BelowAReadOnlyLevel", 4, 2, 1, {"l3.vhd", "l2.vhd", "l0.vhd"}},
    {"TwoLevelsIntoTheBase", 4, 1, 2, {"l3.vhd", "l0.vhd"}},
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class OnlineMerge : public ::testing::TestWithParam<MergeCase> {};

// Readers check every sector they read against what the chain read before
// the merge; the writer writes stamps to the top all the while. A sector
// the writer has begun to write is not judged by a reader: a read that
// meets a write of the same sector may see part of each, on any file or
// block device, merge or no merge. Every other sector must read as
// before. Afterwards the chain, and the files opened again, read the same
// plus the last stamps.
TEST_P(OnlineMerge, ReadersSeeTheSameBytesWhileWritersWriteOnTop) {
  const MergeCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> files = MakeChain(dir, c.levels, kLargeDisk, c.base);
  const uint64_t sectors = kLargeDisk / kSectorSize;
  auto chain = OpenForWriting(files[0]);
  const std::vector<uint8_t> before = ReadAllSectors(*chain);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> mismatches{0}, reads{0}, writes{0};
  std::map<uint64_t, uint64_t> last_stamp;  // sector -> generation, the writer's own
  // Set before the sector's first write begins.
  std::vector<std::atomic<bool>> written(kWriterSectors);
  std::thread writer([&] {
    std::mt19937 random(11);
    for (uint64_t generation = 1; !stop.load(); ++generation) {
      const uint64_t sector = kWriterFirst + random() % kWriterSectors;
      std::vector<uint8_t> s = Stamp(sector, generation);
      written[sector - kWriterFirst].store(true);
      if (chain->WriteSectors(sector, 1, s.data()) != kOk) ++mismatches;
      last_stamp[sector] = generation;
      if (generation % 64 == 0) chain->Flush();
      ++writes;
    }
  });
  auto read_and_check = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> buffer;
    while (!stop.load()) {
      const uint64_t first = random() % sectors;
      const uint64_t count = 1 + random() % std::min<uint64_t>(512, sectors - first);
      buffer.resize(count * kSectorSize);
      if (chain->ReadSectors(first, count, buffer.data()) != kOk) ++mismatches;
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t sector = first + i;
        const uint8_t* got = buffer.data() + i * kSectorSize;
        // Looked at after the read returned: unset, no write of the
        // sector had begun while the read ran.
        if (InWriterRange(sector) && written[sector - kWriterFirst].load()) continue;
        const bool as_before =
            std::memcmp(got, before.data() + sector * kSectorSize, kSectorSize) == 0;
        if (!as_before) ++mismatches;
      }
      ++reads;
    }
  };
  std::thread reader1(read_and_check, 1), reader2(read_and_check, 2);

  uint64_t reports = 0, last_done = 0, total = 0;
  OnlineMergeOptions options;
  options.depth = c.depth;
  // Between any two steps of the merge both readers and the writer get
  // on: each step waits for some of their calls.
  auto wait_for = [](std::atomic<uint64_t>& counter, uint64_t more) {
    const uint64_t from = counter.load();
    while (counter.load() < from + more) std::this_thread::yield();
  };
  options.progress = [&](uint64_t done, uint64_t all) {
    ++reports;
    last_done = done;
    total = all;
    wait_for(reads, 4);
    wait_for(writes, 4);
    return true;
  };
  OnlineMergeResult result;
  const Status merged = MergeLevelInOpenChain(*chain, c.level, options, &result);
  // Some reads after the switch too.
  wait_for(reads, 20);
  stop = true;
  writer.join();
  reader1.join();
  reader2.join();

  ASSERT_EQ(merged, kOk);
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_GT(reports, 10u);
  EXPECT_EQ(last_done, kLargeDisk);
  EXPECT_EQ(total, kLargeDisk);
  EXPECT_FALSE(chain->merging());
  EXPECT_EQ(LevelNames(*chain), c.after);
  EXPECT_TRUE(result.switched);
  ASSERT_EQ(result.left.size(), c.depth);
  for (size_t i = 0; i < c.depth; ++i) {
    EXPECT_EQ(NameOfPath(result.left[i]), NameOfPath(files[c.level + i]));
  }

  std::vector<uint8_t> expected = before;
  for (const auto& [sector, generation] : last_stamp) {
    std::vector<uint8_t> s = Stamp(sector, generation);
    std::memcpy(expected.data() + sector * kSectorSize, s.data(), kSectorSize);
  }
  EXPECT_TRUE(ReadAllSectors(*chain) == expected);
  // The chain holds the target's shared lock again: no other writer.
  std::unique_ptr<Image> other;
  EXPECT_EQ(Image::Open(vhd_env::DefaultEnv(), files[c.level + c.depth], FileAccess::kReadWrite,
                        LockMode::kExclusive, &other),
            kSharingViolation);
  ASSERT_EQ(chain->Close(), kOk);
  chain.reset();

  auto reopened = OpenForReading(files[0]);
  EXPECT_EQ(LevelNames(*reopened), c.after);
  EXPECT_TRUE(ReadAllSectors(*reopened) == expected);
  // The merged levels stay where they were, for the caller to remove.
  for (size_t i = c.level; i < c.level + c.depth; ++i) EXPECT_TRUE(FileExists(files[i]));
}

INSTANTIATE_TEST_SUITE_P(Chains, OnlineMerge, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                           return std::string(info.param.name);
                         });

// A crash at every write of the merge and of the switch, in every way the
// double loses power (torn header writes included), leaves a chain that
// opens, read-only and for writing, and reads exactly as before: the old
// chain (three levels) or the new one (two); the old one finishes the job
// when merged again.
TEST(OnlineMergeCrash, EveryCutLeavesTheOldChainOrTheNew) {
  auto merge = [](const std::string& top, Env& env) {
    ChainOpenOptions o;
    o.writable_levels = 1;
    std::unique_ptr<Chain> chain;
    if (Chain::Open(env, top, o, &chain) != kOk) return;
    MergeLevelInOpenChain(*chain, 1);
  };
  const Fault faults[] = {Fault::kCut, Fault::kCutKeepingAll, Fault::kCutKeepingNewest,
                          Fault::kCutTearingFirst, Fault::kCutTearingLast};
  for (Fault fault : faults) {
    SCOPED_TRACE(FaultName(fault));
    ScratchDir dir;
    std::vector<std::string> files = MakeChain(dir, 3);
    std::vector<uint8_t> before;
    {
      auto chain = OpenForReading(files[0]);
      before = ReadAllSectors(*chain);
    }
    size_t old_chains = 0, new_chains = 0;
    auto op = [&](Env& env) { merge(files[0], env); };
    const uint64_t writes = InjectAtEveryMutation(dir.path(), fault, op, [&](bool completed) {
      for (FileAccess access : {FileAccess::kReadOnly, FileAccess::kReadWrite}) {
        ChainOpenOptions o;
        o.writable_levels = access == FileAccess::kReadWrite ? 1 : 0;
        std::unique_ptr<Chain> chain;
        ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), files[0], o, &chain), kOk);
        ASSERT_EQ(ReadAllSectors(*chain), before);
        const std::vector<std::string> names = LevelNames(*chain);
        const bool is_new = names == std::vector<std::string>{"l2.vhd", "l0.vhd"};
        ASSERT_TRUE(is_new || names.size() == 3u);
        if (completed) {
          ASSERT_TRUE(is_new);
        }
        if (access == FileAccess::kReadOnly) (is_new ? new_chains : old_chains)++;
        if (access == FileAccess::kReadWrite && !is_new) {
          ASSERT_EQ(MergeLevelInOpenChain(*chain, 1), kOk);
          ASSERT_EQ(LevelNames(*chain), (std::vector<std::string>{"l2.vhd", "l0.vhd"}));
          ASSERT_EQ(ReadAllSectors(*chain), before);
        }
      }
      // Nothing of the switch's record outlives a chain opened for
      // writing.
      EXPECT_FALSE(FileExists(files[0] + ".relink"));
    });
    EXPECT_GT(writes, 20u);
    EXPECT_GT(old_chains, 0u);
    EXPECT_GT(new_chains, 0u);
  }
}

// A full disk or an I/O error at every write of the merge and the switch:
// the merge fails with it, the open chain goes on reading exactly as
// before (as the old chain or, once the switch is made, the new one), and
// the files open as one of the two.
TEST(OnlineMergeCrash, EveryFailedWriteLeavesTheOpenChainReadingAsBefore) {
  struct Case {
    Fault fault;
    Status expected;
  } cases[] = {{Fault::kDiskFull, kDiskFull}, {Fault::kIoError, kIoDevice}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultName(c.fault));
    ScratchDir dir;
    std::vector<std::string> files = MakeChain(dir, 3);
    std::vector<uint8_t> before;
    {
      auto chain = OpenForReading(files[0]);
      before = ReadAllSectors(*chain);
    }
    size_t failures = 0;
    bool switched = false;
    auto op = [&](Env& env) {
      ChainOpenOptions o;
      o.writable_levels = 1;
      std::unique_ptr<Chain> chain;
      ASSERT_EQ(Chain::Open(env, files[0], o, &chain), kOk);
      OnlineMergeResult result;
      const Status s = MergeLevelInOpenChain(*chain, 1, {}, &result);
      if (s != kOk) {
        ++failures;
        EXPECT_EQ(s, c.expected);
      }
      switched = result.switched;
      EXPECT_EQ(chain->level_count(), result.switched ? 2u : 3u);
      EXPECT_FALSE(chain->merging());
      EXPECT_TRUE(ReadAllSectors(*chain) == before);
    };
    const uint64_t writes = InjectAtEveryMutation(dir.path(), c.fault, op, [&](bool) {
      auto chain = OpenForReading(files[0]);
      EXPECT_TRUE(ReadAllSectors(*chain) == before);
      // A switch the merge reports is on the disks.
      EXPECT_EQ(chain->level_count(), switched ? 2u : chain->level_count());
      EXPECT_GE(chain->level_count(), 2u);
    });
    EXPECT_GT(writes, 20u);
    EXPECT_GT(failures, 20u);
  }
}

// A header torn between its old and new sectors opens only with a switch
// record that holds both: anything else beside it is refused as before.
TEST(OnlineMergeCrash, ATornHeaderOpensOnlyWithItsOwnRecord) {
  ScratchDir dir;
  std::vector<std::string> files = MakeChain(dir, 3);
  const uint64_t header_at = 512;
  auto header_of = [&] {
    std::vector<uint8_t> all = ReadAll(files[0]);
    return std::vector<uint8_t>(all.begin() + header_at, all.begin() + header_at + 1024);
  };
  const std::vector<uint8_t> old_header = header_of();
  std::vector<uint8_t> before;
  {
    auto chain = OpenForWriting(files[0]);
    before = ReadAllSectors(*chain);
    ASSERT_EQ(MergeLevelInOpenChain(*chain, 1), kOk);
  }
  const std::vector<uint8_t> new_header = header_of();
  SwitchRecord record;
  record.header_offset = header_at;
  std::copy(old_header.begin(), old_header.end(), record.old_header.begin());
  std::copy(new_header.begin(), new_header.end(), record.new_header.begin());
  const std::vector<uint8_t> good = EncodeSwitchRecord(record);
  std::vector<uint8_t> bad_crc = good;
  bad_crc[100] ^= 1;
  // A well-formed record, of another disk's header.
  SwitchRecord other = record;
  {
    std::vector<uint8_t> mid = ReadAll(files[1]);
    std::copy(mid.begin() + header_at, mid.begin() + header_at + 1024, other.old_header.begin());
    std::copy(mid.begin() + header_at, mid.begin() + header_at + 1024, other.new_header.begin());
  }
  const std::vector<uint8_t> unrelated = EncodeSwitchRecord(other);

  struct Case {
    const char* what;
    std::vector<uint8_t> first, second;  // the header's two sectors
    const std::vector<uint8_t>* record;  // null: none
    Status expected;
  };
  auto half = [](const std::vector<uint8_t>& h, int i) {
    return std::vector<uint8_t>(h.begin() + 512 * i, h.begin() + 512 * (i + 1));
  };
  const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  const Case cases[] = {
      {"old first sector, new second", half(old_header, 0), half(new_header, 1), &good, kOk},
      {"new first sector, old second", half(new_header, 0), half(old_header, 1), &good, kOk},
      {"no record", half(old_header, 0), half(new_header, 1), nullptr,
       kSparseHeaderChecksumMismatch},
      {"a record failing its checksum", half(old_header, 0), half(new_header, 1), &bad_crc,
       kSparseHeaderChecksumMismatch},
      {"a record cut short", half(old_header, 0), half(new_header, 1), &truncated,
       kSparseHeaderChecksumMismatch},
      {"another switch's record", half(old_header, 0), half(new_header, 1), &unrelated,
       kSparseHeaderChecksumMismatch},
  };
  const std::vector<uint8_t> merged_file = ReadAll(files[0]);
  for (const Case& c : cases) {
    std::vector<uint8_t> torn = merged_file;
    std::copy(c.first.begin(), c.first.end(), torn.begin() + header_at);
    std::copy(c.second.begin(), c.second.end(), torn.begin() + header_at + 512);
    WriteAll(files[0], torn);
    const std::string record_path = files[0] + ".relink";
    if (c.record) {
      WriteAll(record_path, *c.record);
    } else if (FileExists(record_path)) {
      std::remove(record_path.c_str());
    }
    for (FileAccess access : {FileAccess::kReadOnly, FileAccess::kReadWrite}) {
      ChainOpenOptions o;
      o.writable_levels = access == FileAccess::kReadWrite ? 1 : 0;
      std::unique_ptr<Chain> chain;
      ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), files[0], o, &chain), c.expected) << c.what;
      if (c.expected != kOk) continue;
      EXPECT_EQ(LevelNames(*chain), (std::vector<std::string>{"l2.vhd", "l0.vhd"})) << c.what;
      EXPECT_TRUE(ReadAllSectors(*chain) == before) << c.what;
    }
    if (c.expected == kOk) {
      // The writer's open completed the header on disk and removed the
      // record.
      EXPECT_TRUE(header_of() == new_header) << c.what;
      EXPECT_FALSE(FileExists(record_path)) << c.what;
    } else {
      EXPECT_TRUE(ReadAll(files[0]) == torn) << c.what;
    }
  }
}

// A stop through the progress callback: the chain stays as it was, reads
// the same, and a second run finishes.
TEST(OnlineMerge, StoppedByProgressLeavesTheChainAsItWas) {
  ScratchDir dir;
  std::vector<std::string> files = MakeChain(dir, 3);
  auto chain = OpenForWriting(files[0]);
  const std::vector<uint8_t> before = ReadAllSectors(*chain);
  OnlineMergeOptions options;
  int calls = 0;
  options.progress = [&](uint64_t, uint64_t) { return ++calls < 2; };
  OnlineMergeResult result;
  EXPECT_EQ(MergeLevelInOpenChain(*chain, 1, options, &result), kOperationAborted);
  EXPECT_FALSE(result.switched);
  EXPECT_TRUE(result.left.empty());
  EXPECT_EQ(chain->level_count(), 3u);
  EXPECT_FALSE(chain->merging());
  EXPECT_TRUE(ReadAllSectors(*chain) == before);
  EXPECT_EQ(MergeLevelInOpenChain(*chain, 1), kOk);
  EXPECT_EQ(chain->level_count(), 2u);
  EXPECT_TRUE(ReadAllSectors(*chain) == before);
}

// The guard hears of the switch before it starts and after it ends; one
// that refuses keeps the chain as it was, and the merge runs again.
TEST(OnlineMerge, TheGuardHearsOfTheSwitchAndCanHoldItOff) {
  class Guard : public LayoutGuard {
   public:
    explicit Guard(Chain& chain) : chain_(chain) {}
    Status BeginLayoutChange() override {
      levels_at_begin = chain_.level_count();
      ++begun;
      return refuse;
    }
    void EndLayoutChange() override {
      levels_at_end = chain_.level_count();
      ++ended;
    }
    Status refuse = kOk;
    int begun = 0, ended = 0;
    size_t levels_at_begin = 0, levels_at_end = 0;

   private:
    Chain& chain_;
  };
  ScratchDir dir;
  std::vector<std::string> files = MakeChain(dir, 3);
  auto chain = OpenForWriting(files[0]);
  const std::vector<uint8_t> before = ReadAllSectors(*chain);
  Guard guard(*chain);
  OnlineMergeOptions options;
  options.guard = &guard;
  guard.refuse = kBusy;
  EXPECT_EQ(MergeLevelInOpenChain(*chain, 1, options), kBusy);
  EXPECT_EQ(guard.begun, 1);
  EXPECT_EQ(guard.ended, 0);
  EXPECT_EQ(chain->level_count(), 3u);
  EXPECT_TRUE(ReadAllSectors(*chain) == before);
  guard.refuse = kOk;
  EXPECT_EQ(MergeLevelInOpenChain(*chain, 1, options), kOk);
  EXPECT_EQ(guard.begun, 2);
  EXPECT_EQ(guard.ended, 1);
  EXPECT_EQ(guard.levels_at_begin, 3u);
  EXPECT_EQ(guard.levels_at_end, 2u);
  EXPECT_TRUE(ReadAllSectors(*chain) == before);
}

// What the merge refuses, each time with the chain unchanged.
TEST(OnlineMerge, RefusesWhatItCannotMerge) {
  ScratchDir dir;
  std::vector<std::string> files = MakeChain(dir, 3);
  auto chain = OpenForWriting(files[0]);
  const std::vector<uint8_t> before = ReadAllSectors(*chain);
  struct Refusal {
    const char* what;
    size_t level;
    uint32_t depth;
    Status expected;
  } refusals[] = {
      {"the top", 0, 1, kInvalidParameter},
      {"the base", 2, 1, kInvalidParameter},
      {"a level past the base", 5, 1, kInvalidParameter},
      {"a depth past the base", 1, 2, kInvalidParameter},
      {"depth 0", 1, 0, kInvalidParameter},
  };
  for (const Refusal& r : refusals) {
    OnlineMergeOptions options;
    options.depth = r.depth;
    EXPECT_EQ(MergeLevelInOpenChain(*chain, r.level, options), r.expected) << r.what;
  }

  // Another process's reader of the target keeps the merge out, and the
  // chain keeps its own lock on it.
  {
    std::unique_ptr<Image> reader;
    ASSERT_EQ(Image::Open(vhd_env::DefaultEnv(), files[2], FileAccess::kReadOnly, LockMode::kShared,
                          &reader),
              kOk);
    EXPECT_EQ(MergeLevelInOpenChain(*chain, 1), kSharingViolation);
  }
  std::unique_ptr<Image> writer;
  EXPECT_EQ(Image::Open(vhd_env::DefaultEnv(), files[2], FileAccess::kReadWrite,
                        LockMode::kExclusive, &writer),
            kSharingViolation);

  // A chain opened without locks is only for looking.
  {
    ChainOpenOptions unlocked;
    unlocked.lock_policy = LockPolicy::kNone;
    std::unique_ptr<Chain> looking;
    ASSERT_EQ(Chain::Open(vhd_env::DefaultEnv(), files[0], unlocked, &looking), kOk);
    EXPECT_EQ(MergeLevelInOpenChain(*looking, 1), kAccessDenied);
  }
  EXPECT_EQ(chain->level_count(), 3u);
  EXPECT_TRUE(ReadAllSectors(*chain) == before);

  // A second merge while one runs: the first goes on to the end.
  std::mutex m;
  std::condition_variable cv;
  bool first_running = false, second_tried = false;
  Status second = kOk;
  OnlineMergeOptions waiting;
  waiting.progress = [&](uint64_t, uint64_t) {
    std::unique_lock<std::mutex> lock(m);
    first_running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return second_tried; });
    return true;
  };
  Status first = kGenFailure;
  std::thread merging([&] { first = MergeLevelInOpenChain(*chain, 1, waiting); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return first_running; });
    EXPECT_TRUE(chain->merging());
    second = MergeLevelInOpenChain(*chain, 1);
    second_tried = true;
    cv.notify_all();
  }
  merging.join();
  EXPECT_EQ(second, kBusy);
  EXPECT_EQ(first, kOk);
  EXPECT_TRUE(ReadAllSectors(*chain) == before);
}

TEST(OnlineMerge, FindsTheChainLevelsAndTheLevelsOtherChildren) {
  ScratchDir dir;
  std::vector<std::string> files = MakeChain(dir, 3);
  const std::string sibling = dir / "sibling.vhd", elsewhere = dir / "over-base.vhd";
  MakeChild(sibling, files[1]);
  MakeChild(elsewhere, files[2]);
  WriteAll(dir / "notes.txt", std::vector<uint8_t>(100, 'x'));
  auto chain = OpenForWriting(files[0]);

  size_t level = 9;
  EXPECT_EQ(FindChainLevel(vhd_env::DefaultEnv(), *chain, files[1], &level), kOk);
  EXPECT_EQ(level, 1u);
  EXPECT_EQ(FindChainLevel(vhd_env::DefaultEnv(), *chain, sibling, &level), kInvalidParameter);
  EXPECT_EQ(FindChainLevel(vhd_env::DefaultEnv(), *chain, dir / "missing.vhd", &level),
            kFileNotFound);

  std::vector<std::string> children;
  ASSERT_EQ(
      FindOtherChildren(vhd_env::DefaultEnv(), *chain, 1, FolderEntries(dir.path()), &children),
      kOk);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(NameOfPath(children[0]), "sibling.vhd");
  ASSERT_EQ(
      FindOtherChildren(vhd_env::DefaultEnv(), *chain, 2, FolderEntries(dir.path()), &children),
      kOk);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(NameOfPath(children[0]), "over-base.vhd");
  ASSERT_EQ(
      FindOtherChildren(vhd_env::DefaultEnv(), *chain, 0, FolderEntries(dir.path()), &children),
      kOk);
  EXPECT_TRUE(children.empty());
}

}  // namespace
}  // namespace vhd_test
