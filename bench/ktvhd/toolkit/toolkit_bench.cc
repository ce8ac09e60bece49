// Prints the speed of the toolkit's conversion, info, map and deep check as
// ratios (baseline time / our time, so 1.0 is as fast) against baselines
// measured in the same run, on the same file system:
//   raw_to_dynamic  a 1 GiB raw image, 2 MiB pieces of data with holes
//                   between (half of it data, and one piece in 16), into a
//                   dynamic VHD, vs `qemu-img convert -O vpc` (target
//                   >= 1.0), vs `cp` of the raw image (target >= 0.9), both
//                   synced as ours is, and vs copying only the data pieces
//                   between plain files with pread/pwrite
//   dynamic_to_raw  the half-data VHD into a raw image, vs `qemu-img convert -O raw`
//                   (target >= 1.0)
//   info_2040       `ktvhd info` of an empty 2040 GiB dynamic VHD (a block
//                   table of 4 MiB) vs `qemu-img info` (target >= 1.0)
//   map_2040        `ktvhd map` of it vs `qemu-img map` (target >= 1.0)
//   resize_grow     a 1 TiB dynamic VHD whose block table has no room left
//                   (its first blocks lie right behind it) grown to
//                   2040 GiB, which moves the first block out of the longer
//                   table's way: open, resize and close, as an absolute
//                   time (target < 1 s; nothing else resizes a VHD here)
//   check_deep      the deep check of a 4 GiB dynamic VHD made the same
//                   way (half its blocks allocated, 2 GiB of file) vs
//                   reading its file once in 8 MiB pieces (target >= 0.8);
//                   skipped, with the reason, when the folder's file system
//                   has too little room for it
// Each side runs KTVHD_BENCH_ROUNDS rounds (5 unless set), the sides' rounds
// in turn so that a busy neighbour slows them alike; a figure is the median
// round, and a ratio the median of the ratios within a round. Files are in
// the page cache for both sides alike. The machine's load is printed beside
// the figures.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ktvhd_bench/load_average.h"
#include "vhd/chain.h"
#include "vhd/check.h"
#include "vhd/convert.h"
#include "vhd_env/default_env.h"
#include "vhd/resize.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr uint64_t kCheckedDiskBytes = 4ull << 30;
constexpr size_t kPiece = 2u << 20;
constexpr int kDefaultRounds = 5;
// Runs of a quick command (info, map) in one timed round.
constexpr int kQuickRuns = 10;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "toolkit_bench: %s failed (errno %d)\n", what.c_str(), errno);
  exit(1);
}

struct Side {
  std::function<void()> prepare;  // untimed
  std::function<void()> work;
};

int Rounds() {
  const char* text = getenv("KTVHD_BENCH_ROUNDS");
  const int rounds = text != nullptr ? atoi(text) : 0;
  return rounds > 0 ? rounds : kDefaultRounds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Every side's time in each round, the sides' rounds taken in turn so that
// a busy neighbour slows them alike.
struct Timings {
  std::vector<std::vector<double>> rounds;  // [side][round]
  double median(size_t side) const { return Median(rounds[side]); }
  // The median of the ratios side `theirs` / side `ours` within a round.
  double ratio(size_t ours, size_t theirs) const {
    std::vector<double> ratios;
    for (size_t r = 0; r < rounds[ours].size(); ++r) {
      ratios.push_back(rounds[theirs][r] / rounds[ours][r]);
    }
    return Median(ratios);
  }
};

Timings Measure(const std::vector<Side>& sides) {
  Timings timings;
  timings.rounds.resize(sides.size());
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < sides.size(); ++i) {
      sides[i].prepare();
      const auto start = Clock::now();
      sides[i].work();
      timings.rounds[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  return timings;
}

void Remove(const std::string& path) { unlink(path.c_str()); }

// What our side does at its end: the result durable.
void SyncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) Die("sync " + path);
  close(fd);
}

// Runs argv to its successful end, its output thrown away.
void Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die(argv[0]);
}

// A raw image with a 2 MiB piece of data every `every` pieces and holes
// between.
void MakeSparseRaw(const std::string& path, uint64_t bytes, uint64_t every) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("create " + path);
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = 0; at < bytes; at += kPiece) {
    if ((at / kPiece) % every != 0) continue;
    for (size_t i = 0; i < kPiece; i += 8)
      memcpy(&piece[i], &at, 8), piece[i + 1] ^= uint8_t(i >> 9);
    if (pwrite(fd, piece.data(), kPiece, off_t(at)) != ssize_t(kPiece)) Die("write");
  }
  if (ftruncate(fd, off_t(bytes)) != 0 || fsync(fd) != 0) Die("size");
  close(fd);
}

// The data pieces copied between plain files, synced: the least any
// conversion must do.
void CopyData(const std::string& from, const std::string& to, uint64_t every) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) Die("open for copy");
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = 0; at < kDiskBytes; at += every * kPiece) {
    if (pread(in, piece.data(), kPiece, off_t(at)) != ssize_t(kPiece)) Die("read");
    if (pwrite(out, piece.data(), kPiece, off_t(at)) != ssize_t(kPiece)) Die("write");
  }
  if (fsync(out) != 0) Die("sync");
  close(in);
  close(out);
}

void ReadOnce(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path);
  std::vector<uint8_t> piece(8u << 20);
  uint64_t sum = 0;
  for (ssize_t n; (n = read(fd, piece.data(), piece.size())) > 0;) sum += piece[size_t(n) - 1];
  close(fd);
  if (sum == 1) puts("");  // keeps the reads
}

// Bytes free for an unprivileged writer on the file system of path.
uint64_t FreeBytes(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) Die("statvfs " + path);
  return uint64_t{fs.f_bavail} * fs.f_frsize;
}

// With progress: a callback that takes every report, as ktvhd -p's line.
void Convert(const std::string& from, const std::string& to, vhd::ImageFormat format,
             bool progress = false) {
  vhd::ConvertOptions options;
  options.target_format = format;
  vhd::ConvertResult result;
  uint64_t reports = 0;
  vhd::ProgressCallback callback;
  if (progress) {
    callback = [&reports](uint64_t, uint64_t) {
      ++reports;
      return true;
    };
  }
  if (vhd::ConvertDisk(vhd_env::DefaultEnv(), from, to, options, &result, callback) != vhd::kOk ||
      (progress && reports == 0)) {
    Die("convert " + from);
  }
}

// A dynamic disk of 1 TiB (2 MiB blocks, a table of 2 MiB) whose first
// four blocks hold data, right behind the table.
void MakeFullTableDisk(const std::string& path) {
  vhd::ChainCreateOptions options;
  options.virtual_size = 1ull << 40;
  std::unique_ptr<vhd::Chain> chain;
  if (vhd::Chain::Create(vhd_env::DefaultEnv(), path, options, &chain) != vhd::kOk) Die("create");
  std::vector<uint8_t> data(8u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  if (chain->Write(0, data.data(), data.size()) != vhd::kOk || chain->Close() != vhd::kOk) {
    Die("write " + path);
  }
}

// An empty dynamic disk of the size given, in blocks of 2 MiB.
void MakeEmptyDisk(const std::string& path, uint64_t size) {
  Remove(path);
  vhd::ChainCreateOptions options;
  options.virtual_size = size;
  std::unique_ptr<vhd::Chain> chain;
  if (vhd::Chain::Create(vhd_env::DefaultEnv(), path, options, &chain) != vhd::kOk ||
      chain->Close() != vhd::kOk) {
    Die("create " + path);
  }
}

void CopyFile(const std::string& from, const std::string& to) {
  Remove(to);
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (in < 0 || out < 0) Die("copy " + from);
  std::vector<char> buffer(1u << 20);
  for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;) {
    if (write(out, buffer.data(), size_t(n)) != n) Die("copy " + from);
  }
  if (fsync(out) != 0) Die("sync " + to);
  close(in);
  close(out);
}

// Opens, resizes and closes (everything durable); the blocks moved.
uint32_t Resize(const std::string& path, uint64_t new_size) {
  std::unique_ptr<vhd::Image> image;
  vhd::ResizeResult result;
  if (vhd::Image::Open(vhd_env::DefaultEnv(), path, vhd::FileAccess::kReadWrite,
                       vhd::LockMode::kExclusive, &image) != vhd::kOk ||
      vhd::ResizeImage(*image, new_size, &result) != vhd::kOk || image->Close() != vhd::kOk) {
    Die("resize " + path);
  }
  return result.moved_blocks;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string root = argc > 1 ? argv[1] : tmp != nullptr ? tmp : "/tmp";
  std::string dir = root + "/toolkit_bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  const std::string raw = dir + "/source.raw";
  const std::string vhd = dir + "/disk.vhd";
  const std::string qemu_vhd = dir + "/qemu.vhd";
  const std::string copy = dir + "/copy.raw";
  const std::string back = dir + "/back.raw";
  const std::string qemu_back = dir + "/qemu-back.raw";
  printf("toolkit_bench in %s, %s\n", dir.c_str(), ktvhd_bench::LoadAverage().c_str());
  // Mostly holes (one piece in 16), then half data: the VHD made of the
  // second is converted back below.
  for (const uint64_t every : {uint64_t{16}, uint64_t{2}}) {
    MakeSparseRaw(raw, kDiskBytes, every);
    ReadOnce(raw);
    const std::string cp_copy = dir + "/cp.raw";
    const Timings to_vhd = Measure({
        {[&] { Remove(vhd); }, [&] { Convert(raw, vhd, vhd::ImageFormat::kVhd); }},
        {[&] { Remove(qemu_vhd); },
         [&] {
           Run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", raw, qemu_vhd});
           SyncFile(qemu_vhd);
         }},
        {[&] { Remove(cp_copy); },
         [&] {
           Run({"cp", raw, cp_copy});
           SyncFile(cp_copy);
         }},
        {[&] { Remove(copy); }, [&] { CopyData(raw, copy, every); }},
        {[&] { Remove(vhd); }, [&] { Convert(raw, vhd, vhd::ImageFormat::kVhd, true); }},
    });
    Remove(cp_copy);
    printf(
        "raw_to_dynamic  1 GiB, data 1/%d: ours %.3f s, qemu-img %.3f s, cp %.3f s, data copy "
        "%.3f s: %.2fx qemu-img (>= 1.0), %.2fx cp (>= 0.9), %.2fx data copy, %s\n",
        int(every), to_vhd.median(0), to_vhd.median(1), to_vhd.median(2), to_vhd.median(3),
        to_vhd.ratio(0, 1), to_vhd.ratio(0, 2), to_vhd.ratio(0, 3),
        ktvhd_bench::LoadAverage().c_str());
    printf("raw_to_dynamic  1 GiB, data 1/%d, with a progress callback %.3f s: %.2fx without\n",
           int(every), to_vhd.median(4), to_vhd.ratio(4, 0));
  }

  const Timings to_raw = Measure({
      {[&] { Remove(back); }, [&] { Convert(vhd, back, vhd::ImageFormat::kRaw); }},
      {[&] { Remove(qemu_back); },
       [&] {
         Run({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, qemu_back});
         SyncFile(qemu_back);
       }},
  });
  printf("dynamic_to_raw  ours %.3f s, qemu-img %.3f s: %.2fx qemu-img (>= 1.0), %s\n",
         to_raw.median(0), to_raw.median(1), to_raw.ratio(0, 1),
         ktvhd_bench::LoadAverage().c_str());

  for (const std::string& f : {raw, vhd, qemu_vhd, copy, back, qemu_back}) Remove(f);

  // The tool as a user runs it, a whole process each time, as qemu-img is.
  const std::string big = dir + "/big.vhd";
  MakeEmptyDisk(big, 2040ull << 30);
  ReadOnce(big);
  const auto runs = [](const std::vector<std::string>& argv) {
    return [argv] {
      for (int i = 0; i < kQuickRuns; ++i) Run(argv);
    };
  };
  const auto none = [] {};
  const Timings quick = Measure({
      {none, runs({KTVHD_TOOL_PATH, "info", big})},
      {none, runs({"qemu-img", "info", "-f", "vpc", big})},
      {none, runs({KTVHD_TOOL_PATH, "map", big})},
      {none, runs({"qemu-img", "map", "-f", "vpc", big})},
  });
  printf("info_2040       ours %.1f ms, qemu-img %.1f ms: %.2fx qemu-img (>= 1.0), %s\n",
         quick.median(0) * 1e3 / kQuickRuns, quick.median(1) * 1e3 / kQuickRuns, quick.ratio(0, 1),
         ktvhd_bench::LoadAverage().c_str());
  printf("map_2040        ours %.1f ms, qemu-img %.1f ms: %.2fx qemu-img (>= 1.0)\n",
         quick.median(2) * 1e3 / kQuickRuns, quick.median(3) * 1e3 / kQuickRuns, quick.ratio(2, 3));
  Remove(big);

  // Each round starts from the same file.
  const std::string full = dir + "/full-table.vhd";
  const std::string pristine = dir + "/full-table.pristine";
  MakeFullTableDisk(pristine);
  uint32_t moved = 0;
  const Timings grow = Measure({
      {[&] { CopyFile(pristine, full); }, [&] { moved = Resize(full, 2040ull << 30); }},
  });
  printf("resize_grow     1 TiB -> 2040 GiB, table full, %u block%s moved: %.3f s (< 1 s), %s\n",
         moved, moved == 1 ? "" : "s", grow.median(0), ktvhd_bench::LoadAverage().c_str());
  Remove(full);
  Remove(pristine);

  // The checked disk: its half-zero raw source (sparse, 2 GiB of data) and
  // the VHD (2 GiB of blocks) side by side while it is made, with room to
  // spare.
  const std::string checked_raw = dir + "/checked.raw";
  const std::string checked = dir + "/checked.vhd";
  const uint64_t needed = kCheckedDiskBytes + (1ull << 30);
  const uint64_t available = FreeBytes(dir);
  if (available < needed) {
    printf("check_deep      skipped: %s has %.1f GiB free, the 4 GiB disk needs %.1f GiB\n",
           dir.c_str(), double(available) / (1ull << 30), double(needed) / (1ull << 30));
  } else {
    MakeSparseRaw(checked_raw, kCheckedDiskBytes, 2);
    Convert(checked_raw, checked, vhd::ImageFormat::kVhd);
    Remove(checked_raw);
    ReadOnce(checked);
    const Timings check = Measure({
        {[] {},
         [&] {
           vhd::CheckOptions options;
           options.deep = true;
           vhd::CheckReport report;
           if (vhd::CheckDisk(vhd_env::DefaultEnv(), checked, options, &report) != vhd::kOk ||
               report.HasErrors()) {
             Die("check");
           }
         }},
        {[] {}, [&] { ReadOnce(checked); }},
    });
    printf(
        "check_deep      4 GiB disk: ours %.3f s, one read of the file %.3f s: %.2fx (>= 0.8), "
        "%s\n",
        check.median(0), check.median(1), check.ratio(0, 1), ktvhd_bench::LoadAverage().c_str());
    Remove(checked);
  }
  rmdir(dir.c_str());
  return 0;
}
