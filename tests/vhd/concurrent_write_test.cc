// Writers side by side on one chain: many threads writing distinct sectors
// of a fresh differencing child, so that they allocate blocks at once and
// set bits of one bitmap byte at once, beside readers and flushes. No bit
// may be lost (every sector written reads back after a reopen, every other
// one still reads its parent's), a reader never sees anything but the old
// or the new bytes, and after a power cut at any point every sector is old
// or new and whatever a thread wrote before its flush returned is there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/fault_injection.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskBytes = 8ull << 20;
// Small blocks (256 sectors, their bitmap one sector) so that the writes
// below take many blocks and share each one's bitmap.
constexpr uint32_t kChildBlock = 128u << 10;
constexpr uint32_t kThreads = 8;

// What a sector of the child holds once written: its number in every word,
// nothing the parent's pattern holds.
Bytes NewSector(uint64_t sector) {
  Bytes bytes(kSector);
  for (size_t i = 0; i < kSector; i += 8) {
    const uint64_t word = (sector << 20) ^ (i << 8) ^ 0xC0FFEE0000000000ull;
    std::memcpy(&bytes[i], &word, 8);
  }
  return bytes;
}

// The sectors thread t writes, in the order it writes them: every
// kThreads-th sector from t on (so that neighbours in one bitmap byte
// belong to different threads) of the first `sectors`, except every 7th,
// which stays the parent's; shuffled, so that the threads meet in every
// block in any order.
std::vector<uint64_t> SectorsOf(uint32_t t, uint64_t sectors) {
  std::vector<uint64_t> mine;
  for (uint64_t s = t; s < sectors; s += kThreads) {
    if (s % 7 != 3) mine.push_back(s);
  }
  uint64_t state = 0x9E3779B97F4A7C15ull * (t + 1);
  for (size_t i = mine.size(); i > 1; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(mine[i - 1], mine[(state >> 33) % i]);
  }
  return mine;
}

bool Written(uint64_t sector, uint64_t sectors) { return sector < sectors && sector % 7 != 3; }

void MakeParentAndChild(const ScratchDir& dir, Bytes* parent_bytes) {
  *parent_bytes = Pattern(kDiskBytes, 11);
  MakeDisk(dir / "base.vhd", kDiskBytes);
  WriteThrough(dir / "base.vhd", 0, *parent_bytes);
  ChainCreateOptions child;
  child.parent_path = dir / "base.vhd";
  child.block_size = kChildBlock;
  std::unique_ptr<Chain> chain;
  ASSERT_EQ(Chain::Create(vhd_env::DefaultEnv(), dir / "child.vhd", child, &chain), kOk);
  ASSERT_EQ(chain->Close(), kOk);
}

// Whether bytes (one sector) are the parent's or the new ones at sector.
bool OldOrNew(const Bytes& parent, uint64_t sector, const uint8_t* bytes, bool* is_new) {
  *is_new = std::memcmp(bytes, NewSector(sector).data(), kSector) == 0;
  return *is_new || std::memcmp(bytes, parent.data() + sector * kSector, kSector) == 0;
}

TEST(ConcurrentWrite, WritersOfFreshBlocksLoseNoBit) {
  // Each round a fresh child: threads write single sectors, thread 0
  // flushes now and then, and a reader reads across them meanwhile.
  constexpr uint64_t kSectors = 24 * (kChildBlock / kSector);  // 24 blocks
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    Bytes parent;
    MakeParentAndChild(dir, &parent);
    std::unique_ptr<Chain> chain = OpenForWriting(dir / "child.vhd");
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> torn_reads{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int n = 0;
        for (uint64_t s : SectorsOf(t, kSectors)) {
          if (chain->Write(s * kSector, NewSector(s).data(), kSector) != kOk) ++failures;
          if (t == 0 && ++n % 97 == 0 && chain->Flush() != kOk) ++failures;
        }
      });
    }
    std::thread reader([&] {
      Bytes piece(64 * kSector);
      uint64_t at = 0;
      while (writing.load()) {
        if (chain->Read(at * kSector, piece.data(), piece.size()) != kOk) ++failures;
        for (uint64_t i = 0; i < 64; ++i) {
          bool is_new = false;
          if (!OldOrNew(parent, at + i, piece.data() + i * kSector, &is_new)) ++torn_reads;
        }
        at = (at + 64 * 5) % kSectors;
      }
    });
    for (std::thread& thread : threads) thread.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn_reads.load(), 0) << "a reader saw neither the old nor the new bytes";
    ASSERT_EQ(chain->Close(), kOk);
    chain.reset();

    const Bytes now = ReadThrough(dir / "child.vhd", 0, kDiskBytes);
    uint64_t lost = 0, wrong = 0;
    for (uint64_t s = 0; s < kDiskBytes / kSector; ++s) {
      const uint8_t* got = now.data() + s * kSector;
      if (Written(s, kSectors)) {
        if (std::memcmp(got, NewSector(s).data(), kSector) != 0) ++lost;
      } else if (std::memcmp(got, parent.data() + s * kSector, kSector) != 0) {
        ++wrong;
      }
    }
    EXPECT_EQ(lost, 0u) << "sectors written that read as something else after a reopen";
    EXPECT_EQ(wrong, 0u) << "sectors not written that no longer read as the parent's";
    CheckReport report;
    ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), dir / "child.vhd", CheckOptions{}, &report), kOk);
    EXPECT_FALSE(report.HasErrors());
  }
}

TEST(ConcurrentWrite, APowerCutLeavesEverySectorOldOrNewAndFlushedWritesThere) {
  // The threads write and flush through the fault-injecting double, which
  // loses power at a mutation; whatever a thread wrote before a flush of
  // its own returned must survive, and nothing may read as a third thing.
  constexpr uint64_t kSectors = 12 * (kChildBlock / kSector);
  const CutMode modes[] = {CutMode::kDropUnsynced, CutMode::kKeepNewestUnsynced,
                           CutMode::kKeepAllUnsynced};
  for (CutMode mode : modes) {
    for (uint64_t cut_at : {4, 12, 40, 120, 400, 1200, 2400}) {
      SCOPED_TRACE("cut mode " + std::to_string(static_cast<int>(mode)) + ", at mutation " +
                   std::to_string(cut_at));
      ScratchDir dir;
      Bytes parent;
      MakeParentAndChild(dir, &parent);
      // durable[t]: how many of thread t's sectors, in its order, a flush
      // of its own covered.
      std::vector<size_t> durable(kThreads, 0);
      {
        FaultInjectingEnv env(vhd_env::DefaultEnv());
        ChainOpenOptions options;
        options.writable_levels = 1;
        std::unique_ptr<Chain> chain;
        ASSERT_EQ(Chain::Open(env, dir / "child.vhd", options, &chain), kOk);
        env.CutAt(env.mutation_count() + cut_at, mode);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            const std::vector<uint64_t> mine = SectorsOf(t, kSectors);
            for (size_t i = 0; i < mine.size(); ++i) {
              if (chain->Write(mine[i] * kSector, NewSector(mine[i]).data(), kSector) != kOk) {
                return;
              }
              if (i % 16 == 15) {
                if (chain->Flush() != kOk) return;
                durable[t] = i + 1;
              }
            }
          });
        }
        for (std::thread& thread : threads) thread.join();
        chain.reset();  // its closing writes are refused once power is gone
      }
      const Bytes now = ReadThrough(dir / "child.vhd", 0, kDiskBytes);
      uint64_t neither = 0;
      for (uint64_t s = 0; s < kDiskBytes / kSector; ++s) {
        bool is_new = false;
        if (!OldOrNew(parent, s, now.data() + s * kSector, &is_new)) ++neither;
      }
      EXPECT_EQ(neither, 0u) << "sectors that read as neither the old nor the new bytes";
      uint64_t lost = 0;
      for (uint32_t t = 0; t < kThreads; ++t) {
        const std::vector<uint64_t> mine = SectorsOf(t, kSectors);
        for (size_t i = 0; i < durable[t]; ++i) {
          const uint64_t s = mine[i];
          if (std::memcmp(now.data() + s * kSector, NewSector(s).data(), kSector) != 0) ++lost;
        }
      }
      EXPECT_EQ(lost, 0u) << "sectors a flush had returned for that the cut lost";
      CheckReport report;
      ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), dir / "child.vhd", CheckOptions{}, &report), kOk);
      EXPECT_FALSE(report.HasErrors());
    }
  }
}

}  // namespace
}  // namespace vhd_test
