// Prints the speed of merging a level of an open chain, as ratios against
// baselines measured in the same run, on the same file system:
//   merge    the middle level of base <- mid <- top (mid holds every other
//            block of the disk) merged into base inside the open chain
//            (MergeLevelInOpenChain, the switch included) vs the offline
//            merge of the same level (MergeIntoAncestor of mid's own chain
//            opened for writing); the ratio is online speed / offline speed,
//            and the online merge is timed alone too (no reader beside it)
//   reads    a reader thread's throughput through the open chain (random
//            64 KiB reads) while the merge runs vs the same reader for as
//            long without a merge; the ratio is during / without
// Every round rebuilds the files from a template (untimed) and runs each
// side in turn, so a busy neighbour slows both alike; each figure is the
// median of its rounds (7, or KTVHD_BENCH_ROUNDS) with their range, each
// ratio the median of the rounds' ratios. Files are in the page cache for
// both sides alike. The machine's load is printed at the start and the end.
//   online_merge_bench [folder] (a scratch folder is made in it; the disk
//   is 512 MiB, or KTVHD_BENCH_MIB)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ktvhd_bench/load_average.h"
#include "vhd/chain.h"
#include "vhd/merge.h"
#include "vhd/online_merge.h"
#include "vhd_env/default_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vhd;

// The disk's size; KTVHD_BENCH_MIB overrides.
uint64_t disk_bytes = 512ull << 20;
constexpr uint32_t kBlockBytes = 2u << 20;
constexpr size_t kReadBytes = 64u << 10;
constexpr int kDefaultRounds = 7;

[[noreturn]] void Die(const std::string& what, Status s) {
  fprintf(stderr, "online_merge_bench: %s failed (0x%x)\n", what.c_str(), StatusCode(s));
  exit(1);
}

void Check(Status s, const std::string& what) {
  if (s != kOk) Die(what, s);
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void Fill(std::vector<uint8_t>* piece, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= piece->size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(piece->data() + i, &x, 8);
  }
}

// base (every block), mid (every other block), top (every 16th block).
void BuildTemplate(const std::string& dir) {
  ChainCreateOptions o;
  o.virtual_size = disk_bytes;
  o.block_size = kBlockBytes;
  const std::string names[] = {"base.vhd", "mid.vhd", "top.vhd"};
  const unsigned every[] = {1, 2, 16};
  std::vector<uint8_t> piece(kBlockBytes);
  for (int level = 0; level < 3; ++level) {
    std::unique_ptr<Chain> chain;
    if (level > 0) o.parent_path = dir + "/" + names[level - 1];
    Check(Chain::Create(vhd_env::DefaultEnv(), dir + "/" + names[level], o, &chain), "create");
    for (uint64_t block = 0; block < disk_bytes / kBlockBytes; block += every[level]) {
      Fill(&piece, block * 3 + level);
      Check(chain->Write(block * kBlockBytes, piece.data(), piece.size()), "write");
    }
    Check(chain->Close(), "close");
  }
}

void CopyFile(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  FILE* out = fopen(to.c_str(), "wb");
  if (!in || !out) Die("copy " + from, kFileNotFound);
  std::vector<char> buffer(4u << 20);
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), in)) > 0) fwrite(buffer.data(), 1, n, out);
  fclose(in);
  fclose(out);
}

void Restore(const std::string& from, const std::string& to) {
  for (const char* name : {"base.vhd", "mid.vhd", "top.vhd"}) {
    CopyFile(from + "/" + name, to + "/" + name);
  }
  unlink((to + "/top.vhd.relink").c_str());
}

std::unique_ptr<Chain> OpenTop(const std::string& dir) {
  ChainOpenOptions o;
  o.writable_levels = 1;
  std::unique_ptr<Chain> chain;
  Check(Chain::Open(vhd_env::DefaultEnv(), dir + "/top.vhd", o, &chain), "open top");
  return chain;
}

// Random 64 KiB reads through chain until stop; bytes read.
uint64_t ReadUntil(Chain& chain, const std::atomic<bool>& stop, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<uint8_t> buffer(kReadBytes);
  uint64_t bytes = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const uint64_t at = random() % (disk_bytes / kReadBytes) * kReadBytes;
    Check(chain.Read(at, buffer.data(), buffer.size()), "read");
    bytes += kReadBytes;
  }
  return bytes;
}

struct Figures {
  std::vector<double> online, alone, offline, merge_ratio, alone_ratio;
  std::vector<double> reads_during, reads_without, read_ratio;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const char* what, const std::vector<double>& v, const char* unit) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  printf("  %-28s %9.1f %s  (%.1f .. %.1f)\n", what, Median(v), unit, *lo, *hi);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : "/tmp";
  std::string scratch = parent + "/online-merge-bench-XXXXXX";
  if (mkdtemp(&scratch[0]) == nullptr) Die("mkdtemp in " + parent, kPathNotFound);
  const std::string template_dir = scratch + "/template", work = scratch + "/work";
  mkdir(template_dir.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  int rounds = kDefaultRounds;
  if (const char* r = getenv("KTVHD_BENCH_ROUNDS")) rounds = std::max(1, atoi(r));
  if (const char* m = getenv("KTVHD_BENCH_MIB")) {
    disk_bytes = std::max<uint64_t>(64, strtoull(m, nullptr, 10)) / 2 * 2 << 20;
  }

  printf(
      "online_merge_bench: %llu MiB disk, %u MiB blocks, mid holds every other block; "
      "%d rounds\n",
      static_cast<unsigned long long>(disk_bytes >> 20), kBlockBytes >> 20, rounds);
  printf("  load at start: %s\n", ktvhd_bench::LoadAverage().c_str());
  BuildTemplate(template_dir);
  const double mib = double(disk_bytes) / (1 << 20);
  Figures f;
  for (int round = 0; round < rounds; ++round) {
    // Online, with a reader on the chain the whole time.
    Restore(template_dir, work);
    double online = 0, during = 0;
    {
      auto chain = OpenTop(work);
      std::atomic<bool> stop{false};
      uint64_t read_bytes = 0;
      auto start = Clock::now();
      std::thread reader([&] { read_bytes = ReadUntil(*chain, stop, round); });
      Check(MergeLevelInOpenChain(*chain, 1), "online merge");
      online = Seconds(start);
      stop = true;
      reader.join();
      during = read_bytes / online / (1 << 20);
      Check(chain->Close(), "close");
    }
    // The same reader for as long, without a merge.
    Restore(template_dir, work);
    double without = 0;
    {
      auto chain = OpenTop(work);
      std::atomic<bool> stop{false};
      uint64_t read_bytes = 0;
      auto start = Clock::now();
      std::thread reader([&] { read_bytes = ReadUntil(*chain, stop, round); });
      std::this_thread::sleep_for(std::chrono::duration<double>(online));
      stop = true;
      reader.join();
      without = read_bytes / Seconds(start) / (1 << 20);
    }
    // Online, nothing else on the chain.
    Restore(template_dir, work);
    double alone = 0;
    {
      auto chain = OpenTop(work);
      auto start = Clock::now();
      Check(MergeLevelInOpenChain(*chain, 1), "online merge");
      alone = Seconds(start);
      Check(chain->Close(), "close");
    }
    // Offline: mid's own chain, mid and base writable, merged at depth 1.
    Restore(template_dir, work);
    double offline = 0;
    {
      ChainOpenOptions o;
      o.writable_levels = 2;
      std::unique_ptr<Chain> chain;
      Check(Chain::Open(vhd_env::DefaultEnv(), work + "/mid.vhd", o, &chain), "open mid");
      auto start = Clock::now();
      Check(MergeIntoAncestor(*chain, 1), "offline merge");
      Check(chain->Close(), "close");
      offline = Seconds(start);
    }
    f.online.push_back(mib / online);
    f.alone.push_back(mib / alone);
    f.offline.push_back(mib / offline);
    f.merge_ratio.push_back(offline / online);
    f.alone_ratio.push_back(offline / alone);
    f.reads_during.push_back(during);
    f.reads_without.push_back(without);
    f.read_ratio.push_back(during / without);
  }
  printf("merge of mid into base (MiB of the virtual disk per second)\n");
  Print("online (chain open, reader)", f.online, "MiB/s");
  Print("online, no reader", f.alone, "MiB/s");
  Print("offline", f.offline, "MiB/s");
  printf("  ratio online / offline       %9.2f\n", Median(f.merge_ratio));
  printf("  ratio no reader / offline    %9.2f\n", Median(f.alone_ratio));
  printf("reads through the chain, random 64 KiB (MiB/s)\n");
  Print("during the merge", f.reads_during, "MiB/s");
  Print("without a merge", f.reads_without, "MiB/s");
  printf("  ratio during / without       %9.2f\n", Median(f.read_ratio));
  printf("  load at end: %s\n", ktvhd_bench::LoadAverage().c_str());
  for (const std::string& d : {work, template_dir}) {
    for (const char* name : {"base.vhd", "mid.vhd", "top.vhd", "top.vhd.relink"}) {
      unlink((d + "/" + name).c_str());
    }
    rmdir(d.c_str());
  }
  rmdir(scratch.c_str());
  return 0;
}
