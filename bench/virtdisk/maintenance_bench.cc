// Prints the speed of merge and compaction through the virtual disk service
// as ratios against plain-file baselines measured in the same run, on the
// same file system, and the peak resident memory of each operation:
//   merge_1g    a 1 GiB child (every block full) merged into its empty
//               dynamic parent, vs copying the same bytes between two plain
//               files with pread/pwrite in 2 MiB pieces, synced at the end
//               (target >= 0.8), and vs `cp --sparse=never` of the same
//               bytes followed by one sync (target >= 0.9); the fsync and
//               fdatasync calls each side makes are counted (with strace,
//               in a run of their own)
//   compact_1g  full compaction of a 1 GiB dynamic disk whose blocks are
//               zero and data by turns, vs going through that image file once
//               at the same copy speed (copying it as above; target >= 0.8);
//               the ratio against only reading it once is printed too
//   peak RSS    getrusage ru_maxrss of a process doing nothing but the one
//               operation (target < 64 MiB)
// Each operation runs in a child process of its own, so that its peak memory
// is its own. The sides run in turn, ours first, round after round (7, or
// KTVHD_BENCH_ROUNDS), so that a busy neighbour slows all of them alike;
// each figure is the median of its rounds, printed with their range, and
// each ratio the median of the ratios within a round. Files
// are in the page cache for both sides alike. The machine's load is
// printed beside the figures, at the start and the end of each operation's
// rounds.
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ktvhd_bench/load_average.h"
#include "ktvhd_platform.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr size_t kPiece = 2u << 20;
// Rounds of every side, taken in turn; KTVHD_BENCH_ROUNDS overrides.
constexpr int kDefaultRounds = 7;
constexpr long kRssLimitKib = 64 * 1024;

[[noreturn]] void Die(const std::string& what, unsigned code = 0) {
  fprintf(stderr, "maintenance_bench: %s failed (%u, errno %d)\n", what.c_str(), code, errno);
  exit(1);
}

void Check(unsigned code, const std::string& what) {
  if (code != 0) Die(what, code);
}

void Check(vhd::Status status, const std::string& what) { Check(vhd::StatusCode(status), what); }

struct Measured {
  double seconds;
  // User and system time of the child and the programs it waited for.
  double cpu_seconds;
  long peak_rss_kib;
};

double CpuSeconds(const struct rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Runs work in a child process; its time and its peak resident memory.
Measured InChild(const std::function<void()>& work) {
  int report[2];
  if (pipe(report) != 0) Die("pipe");
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(report[0]);
    auto start = Clock::now();
    work();
    Measured m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    m.peak_rss_kib = usage.ru_maxrss;
    struct rusage children;
    getrusage(RUSAGE_CHILDREN, &children);
    m.cpu_seconds = CpuSeconds(usage) + CpuSeconds(children);
    if (write(report[1], &m, sizeof m) != sizeof m) _exit(2);
    _exit(0);
  }
  close(report[1]);
  Measured m{};
  ssize_t got = read(report[0], &m, sizeof m);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof m || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("measured child");
  return m;
}

// A page-aligned buffer, as the engine uses for bulk copies (the kernel
// copies page-aligned memory markedly faster), so that the plain-file
// baselines move data the same way.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size)
      : data_(static_cast<uint8_t*>(aligned_alloc(4096, (size + 4095) / 4096 * 4096))),
        size_(size) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~PageBuffer() { free(data_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// Recognisable data, different in every piece.
void FillPiece(PageBuffer* buffer, uint64_t index) {
  uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  auto* words = reinterpret_cast<uint64_t*>(buffer->data());
  for (size_t i = 0; i < buffer->size() / 8; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    words[i] = x;
  }
}

void CopyPlainFile(const std::string& from, const std::string& to) {
  PageBuffer buffer(kPiece);
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) Die("open for copying");
  for (off_t at = 0;; at += kPiece) {
    ssize_t n = pread(in, buffer.data(), kPiece, at);
    if (n < 0) Die("pread");
    if (n == 0) break;
    if (pwrite(out, buffer.data(), size_t(n), at) != n) Die("pwrite");
  }
  if (fdatasync(out) != 0) Die("fdatasync");
  close(in);
  close(out);
}

// Runs argv to its end; its exit status, or -1.
int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a person would do: cp, then sync the copy once.
void CpAndSync(const std::string& from, const std::string& to) {
  if (RunProgram({"cp", "--sparse=never", from, to}) != 0) Die("cp");
  int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0 || fsync(out) != 0) Die("fsync of the copy");
  close(out);
}

// The fsync and fdatasync calls of argv and its children, counted by
// strace; -1 without strace.
long CountSyncs(std::vector<std::string> argv) {
  if (RunProgram({"sh", "-c", "command -v strace >/dev/null"}) != 0) return -1;
  char log[] = "/tmp/maintenance-bench-strace-XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) return -1;
  close(fd);
  std::vector<std::string> traced = {
      "strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,sync,syncfs", "-o", log};
  traced.insert(traced.end(), argv.begin(), argv.end());
  long count = -1;
  if (RunProgram(traced) == 0) {
    count = 0;
    FILE* f = fopen(log, "r");
    char line[4096];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      if (strstr(line, "sync(") != nullptr) ++count;
    }
    if (f != nullptr) fclose(f);
  }
  unlink(log);
  return count;
}

void ReadPlainFile(const std::string& path) {
  PageBuffer buffer(kPiece);
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Die("open for reading");
  for (off_t at = 0;; at += kPiece) {
    ssize_t n = pread(in, buffer.data(), kPiece, at);
    if (n < 0) Die("pread");
    if (n == 0) break;
  }
  close(in);
}

int FormatWide(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return length;
}

// The UTF-8 path as the platform's wide text ("%hs" converts it), through
// the platform surface alone. UTF-8 never takes fewer bytes than UTF-16
// takes code units, so the buffer always holds it.
std::u16string WidePath(const std::string& path) {
  std::vector<WCHAR> buffer(path.size() + 1);
  const int length = FormatWide(buffer.data(), buffer.size(), u"%hs", path.c_str());
  return std::u16string(buffer.data(), length < 0 ? 0 : static_cast<size_t>(length));
}

// Opens through the service, runs one call, closes (closing is part of it:
// it commits and trims).
unsigned ServiceCall(const std::string& path, DWORD mask, ULONG rw_depth,
                     const std::function<DWORD(HANDLE)>& call) {
  VIRTUAL_STORAGE_TYPE type = {VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
                               VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
  OPEN_VIRTUAL_DISK_PARAMETERS open_parameters = {};
  open_parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  open_parameters.Version1.RWDepth = rw_depth;
  const std::u16string wide = WidePath(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD code = OpenVirtualDisk(&type, reinterpret_cast<PCWSTR>(wide.c_str()),
                               static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask),
                               OPEN_VIRTUAL_DISK_FLAG_NONE, &open_parameters, &handle);
  if (code != 0) return code;
  code = call(handle);
  CloseHandle(handle);
  return code;
}

// A dynamic disk with a fixed identifier, so that it can be made again
// under the same child.
void MakeEmptyParent(const std::string& path) {
  unlink(path.c_str());
  vhd::ChainCreateOptions o;
  o.virtual_size = kDiskBytes;
  for (size_t i = 0; i < o.unique_id.size(); ++i) o.unique_id[i] = uint8_t(0x40 + i);
  std::unique_ptr<vhd::Chain> chain;
  Check(vhd::Chain::Create(vhd_env::DefaultEnv(), path, o, &chain), "create parent");
  Check(chain->Close(), "close parent");
}

void WriteDisk(vhd::Chain& chain, const std::function<bool(uint64_t)>& zero_piece,
               const std::string& raw) {
  PageBuffer piece(kPiece);
  int out = raw.empty() ? -1 : open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (uint64_t at = 0; at < kDiskBytes; at += kPiece) {
    if (zero_piece(at / kPiece)) {
      memset(piece.data(), 0, piece.size());
    } else {
      FillPiece(&piece, at / kPiece);
    }
    Check(chain.Write(at, piece.data(), kPiece), "write disk");
    if (out >= 0 && pwrite(out, piece.data(), kPiece, off_t(at)) != ssize_t(kPiece)) Die("pwrite");
  }
  Check(chain.Close(), "close disk");
  if (out >= 0) close(out);
}

// One side's rounds: the median time counts (a neighbour's burst of load
// in one round moves it less than the best or the mean), beside the
// fastest and slowest round, and the median CPU time (user and system), a
// figure the disk's and the neighbours' swings move less; the peak memory
// is the largest of any round.
struct Samples {
  std::vector<double> rounds;
  std::vector<double> cpu_rounds;
  long peak_rss_kib = 0;
  void Add(const Measured& m) {
    rounds.push_back(m.seconds);
    cpu_rounds.push_back(m.cpu_seconds);
    peak_rss_kib = std::max(peak_rss_kib, m.peak_rss_kib);
  }
  double median() const { return Median(rounds); }
  double cpu_median() const { return Median(cpu_rounds); }
  static double Median(const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double fastest() const { return *std::min_element(rounds.begin(), rounds.end()); }
  double slowest() const { return *std::max_element(rounds.begin(), rounds.end()); }
};

// The median of the ratios theirs / ours within each round (round i of
// both ran side by side): steadier than a ratio of medians when the load
// swings between rounds.
double MedianRatio(const Samples& ours, const Samples& theirs) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.rounds.size() && i < theirs.rounds.size(); ++i) {
    ratios.push_back(theirs.rounds[i] / ours.rounds[i]);
  }
  return Samples::Median(ratios);
}

// "1234 MiB/s (1100-1300)": the median rate and the range of the rounds.
std::string Rates(uint64_t bytes, const Samples& s) {
  char text[96];
  snprintf(text, sizeof text, "%.0f MiB/s (%.0f-%.0f)", bytes / s.median() / (1 << 20),
           bytes / s.slowest() / (1 << 20), bytes / s.fastest() / (1 << 20));
  return text;
}

int Rounds() {
  const char* text = getenv("KTVHD_BENCH_ROUNDS");
  int rounds = text != nullptr ? atoi(text) : 0;
  return rounds > 0 ? rounds : kDefaultRounds;
}

// The asynchronous form, as ktvhd -p runs it: start with an OVERLAPPED,
// ask for the progress every 100 ms until the event is set, then the
// result.
DWORD Asynchronously(HANDLE disk, const std::function<DWORD(HANDLE, LPOVERLAPPED)>& start) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return GetLastError();
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  DWORD code = start(disk, &overlapped);
  if (code == ERROR_IO_PENDING) {
    VIRTUAL_DISK_PROGRESS progress = {};
    while (WaitForSingleObject(event, 100) == WAIT_TIMEOUT) {
      GetVirtualDiskOperationProgress(disk, &overlapped, &progress);
    }
    DWORD bytes = 0;
    code = GetOverlappedResult(disk, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
  }
  CloseHandle(event);
  return code;
}

unsigned MergeThroughService(const std::string& child, bool asynchronous = false) {
  return ServiceCall(child, VIRTUAL_DISK_ACCESS_METAOPS, 2, [asynchronous](HANDLE h) {
    MERGE_VIRTUAL_DISK_PARAMETERS p = {};
    p.Version = MERGE_VIRTUAL_DISK_VERSION_1;
    p.Version1.MergeDepth = 1;
    if (!asynchronous) return MergeVirtualDisk(h, MERGE_VIRTUAL_DISK_FLAG_NONE, &p, nullptr);
    return Asynchronously(h, [&p](HANDLE disk, LPOVERLAPPED overlapped) {
      return MergeVirtualDisk(disk, MERGE_VIRTUAL_DISK_FLAG_NONE, &p, overlapped);
    });
  });
}

unsigned CompactThroughService(const std::string& disk, bool asynchronous = false) {
  return ServiceCall(disk, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO, 1,
                     [asynchronous](HANDLE h) {
                       COMPACT_VIRTUAL_DISK_PARAMETERS p = {};
                       p.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
                       if (!asynchronous) {
                         return CompactVirtualDisk(h, COMPACT_VIRTUAL_DISK_FLAG_NONE, &p, nullptr);
                       }
                       return Asynchronously(h, [&p](HANDLE d, LPOVERLAPPED overlapped) {
                         return CompactVirtualDisk(d, COMPACT_VIRTUAL_DISK_FLAG_NONE, &p,
                                                   overlapped);
                       });
                     });
}

bool Merge1G(const std::string& dir, const char* self) {
  std::string parent = dir + "/parent.vhd", child = dir + "/child.vhd";
  std::string source = dir + "/source.raw", copy = dir + "/copy.raw";
  MakeEmptyParent(parent);
  {
    vhd::ChainCreateOptions o;
    o.parent_path = parent;
    std::unique_ptr<vhd::Chain> chain;
    Check(vhd::Chain::Create(vhd_env::DefaultEnv(), child, o, &chain), "create child");
    WriteDisk(
        *chain, [](uint64_t) { return false; }, source);
  }
  Samples plain, cp, merge, merge_async;
  const int rounds = Rounds();
  printf("merge_1g     %d rounds of merge, cp + sync and plain copy in turn; load average %s\n",
         rounds, ktvhd_bench::LoadAverage().c_str());
  for (int round = 0; round < rounds; ++round) {
    MakeEmptyParent(parent);
    merge.Add(InChild([&] { Check(MergeThroughService(child), "merge"); }));
    MakeEmptyParent(parent);
    merge_async.Add(
        InChild([&] { Check(MergeThroughService(child, true), "asynchronous merge"); }));
    unlink(copy.c_str());
    cp.Add(InChild([&] { CpAndSync(source, copy); }));
    unlink(copy.c_str());
    plain.Add(InChild([&] { CopyPlainFile(source, copy); }));
  }
  const std::string load_after = ktvhd_bench::LoadAverage();
  // The syncs, in runs of their own (tracing slows them).
  unlink(copy.c_str());
  const long cp_syncs =
      CountSyncs({"sh", "-c", "cp --sparse=never \"$0\" \"$1\" && sync \"$1\"", source, copy});
  unlink(copy.c_str());
  const long plain_syncs = CountSyncs({self, "--plain-copy-only", source, copy});
  MakeEmptyParent(parent);
  const long merge_syncs = CountSyncs({self, "--merge-only", child});
  printf("merge_1g     medians: merge %s, cp + sync %s, plain copy %s; load average %s\n",
         Rates(kDiskBytes, merge).c_str(), Rates(kDiskBytes, cp).c_str(),
         Rates(kDiskBytes, plain).c_str(), load_after.c_str());
  const double plain_ratio = MedianRatio(merge, plain), cp_ratio = MedianRatio(merge, cp);
  printf("merge_1g     ratio %.2f against the plain copy (target >= 0.8; of the medians %.2f)\n",
         plain_ratio, plain.median() / merge.median());
  printf(
      "merge_1g     ratio %.2f against cp --sparse=never + sync (target >= 0.9; of the medians "
      "%.2f)\n",
      cp_ratio, cp.median() / merge.median());
  printf("merge_1g     syncs: merge %ld, cp + sync %ld, plain copy %ld (-1: no strace)\n",
         merge_syncs, cp_syncs, plain_syncs);
  printf(
      "merge_1g     asynchronous with its progress asked for every 100 ms: %.2fx the call "
      "that waits\n",
      MedianRatio(merge_async, merge));
  printf("merge_1g     CPU seconds (medians): merge %.2f, cp + sync %.2f, plain copy %.2f\n",
         merge.cpu_median(), cp.cpu_median(), plain.cpu_median());
  printf("merge_1g     peak RSS %.1f MiB (plain copy %.1f MiB; target < 64 MiB)\n",
         merge.peak_rss_kib / 1024.0, plain.peak_rss_kib / 1024.0);
  for (const std::string& p : {parent, child, source, copy}) unlink(p.c_str());
  return plain_ratio >= 0.8 && cp_ratio >= 0.9 && merge.peak_rss_kib < kRssLimitKib;
}

bool Compact1G(const std::string& dir) {
  std::string original = dir + "/half-zero.vhd", disk = dir + "/compact.vhd",
              copy = dir + "/copy.vhd";
  {
    unlink(original.c_str());
    vhd::ChainCreateOptions o;
    o.virtual_size = kDiskBytes;
    std::unique_ptr<vhd::Chain> chain;
    Check(vhd::Chain::Create(vhd_env::DefaultEnv(), original, o, &chain), "create disk");
    WriteDisk(
        *chain, [](uint64_t piece) { return piece % 2 == 0; }, "");
  }
  Samples plain_copy, plain_read, compact, compact_async;
  uint64_t before = 0, after = 0;
  const int rounds = Rounds();
  printf("compact_1g   %d rounds of compaction, plain copy and one read in turn; load average %s\n",
         rounds, ktvhd_bench::LoadAverage().c_str());
  for (int round = 0; round < rounds; ++round) {
    unlink(disk.c_str());
    CopyPlainFile(original, disk);
    struct stat st;
    stat(disk.c_str(), &st);
    before = uint64_t(st.st_size);
    compact.Add(InChild([&] { Check(CompactThroughService(disk), "compact"); }));
    stat(disk.c_str(), &st);
    after = uint64_t(st.st_size);
    unlink(disk.c_str());
    CopyPlainFile(original, disk);
    compact_async.Add(
        InChild([&] { Check(CompactThroughService(disk, true), "asynchronous compact"); }));
    unlink(copy.c_str());
    plain_copy.Add(InChild([&] { CopyPlainFile(original, copy); }));
    plain_read.Add(InChild([&] { ReadPlainFile(original); }));
  }
  printf(
      "compact_1g   medians of the image: compaction %s, plain copy %s, one read %s; load "
      "average %s\n",
      Rates(before, compact).c_str(), Rates(before, plain_copy).c_str(),
      Rates(before, plain_read).c_str(), ktvhd_bench::LoadAverage().c_str());
  const double copy_ratio = MedianRatio(compact, plain_copy);
  printf(
      "compact_1g   ratio %.2f against the plain copy of the image (target >= 0.8; of the "
      "medians %.2f)\n",
      copy_ratio, plain_copy.median() / compact.median());
  printf("compact_1g   ratio %.2f against only reading the image once\n",
         MedianRatio(compact, plain_read));
  printf(
      "compact_1g   asynchronous with its progress asked for every 100 ms: %.2fx the call "
      "that waits\n",
      MedianRatio(compact_async, compact));
  printf("compact_1g   CPU seconds (medians): compaction %.2f, plain copy %.2f, one read %.2f\n",
         compact.cpu_median(), plain_copy.cpu_median(), plain_read.cpu_median());
  printf("compact_1g   file %.1f MiB -> %.1f MiB; peak RSS %.1f MiB (target < 64 MiB)\n",
         before / 1048576.0, after / 1048576.0, compact.peak_rss_kib / 1024.0);
  for (const std::string& p : {original, disk, copy}) unlink(p.c_str());
  return copy_ratio >= 0.8 && compact.peak_rss_kib < kRssLimitKib;
}

}  // namespace

int main(int argc, char** argv) {
  // One merge and nothing else, for counting its syncs.
  if (argc == 3 && strcmp(argv[1], "--merge-only") == 0)
    return MergeThroughService(argv[2]) == 0 ? 0 : 1;
  // One plain copy, the same.
  if (argc == 4 && strcmp(argv[1], "--plain-copy-only") == 0) {
    CopyPlainFile(argv[2], argv[3]);
    return 0;
  }
  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string dir = base + "/maintenance-bench-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) Die("mkdtemp in " + base);
  printf("load average at the start %s\n", ktvhd_bench::LoadAverage().c_str());
  bool merge_met = Merge1G(dir, argv[0]);
  bool compact_met = Compact1G(dir);
  nftw(
      dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
  printf("load average at the end %s\n", ktvhd_bench::LoadAverage().c_str());
  printf("targets %s\n", merge_met && compact_met ? "met" : "NOT met");
  return 0;
}
