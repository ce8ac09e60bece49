// Prints the engine's speed as ratios against a baseline measured in the
// same run, on the same file system:
//   chain_read   sequential reads through a 4-deep chain vs the plain file
//                of the same data (target >= 0.8)
//   write_1g     1 GiB written sequentially into a new dynamic disk vs into
//                a plain file, both synced at the end (target >= 0.7)
//   create_2040g a 2040 GiB dynamic disk vs `qemu-img create -f vpc`
//                (target: time ratio below 1.5)
// Each figure is the best of several rounds, the rounds of the two sides
// interleaved.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ktvhd_bench/load_average.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

extern char** environ;

namespace {

using namespace vhd;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 1u << 20;

[[noreturn]] void Die(const std::string& what, Status s = kOk) {
  fprintf(stderr, "vhd_bench: %s failed (0x%x)\n", what.c_str(), StatusCode(s));
  exit(1);
}
void Check(Status s, const std::string& what) {
  if (s != kOk) Die(what, s);
}

double Seconds(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// I/O buffers are page-aligned, as a block layer's are; the kernel copies
// into a misaligned buffer several times slower, which would swamp what
// is measured here.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t n)
      : bytes(static_cast<uint8_t*>(aligned_alloc(4096, n))), length(n) {}
  ~AlignedBuffer() { free(bytes); }
  uint8_t* data() { return bytes; }
  size_t size() const { return length; }
  uint8_t* bytes;
  size_t length;
};

std::vector<uint8_t> Data(size_t size, uint8_t seed) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = uint8_t(i * 131 + seed + (i >> 12));
  return d;
}

template <typename Buffer>
void PlainWrite(const std::string& path, uint64_t bytes, Buffer& chunk) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  for (uint64_t off = 0; off < bytes; off += chunk.size()) {
    if (pwrite(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) Die("pwrite");
  }
  if (fdatasync(fd) != 0) Die("fdatasync");
  close(fd);
}

void PlainRead(const std::string& path, uint64_t bytes, AlignedBuffer& buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  for (uint64_t off = 0; off < bytes; off += buffer.size()) {
    if (pread(fd, buffer.data(), buffer.size(), off_t(off)) != ssize_t(buffer.size())) Die("pread");
  }
  close(fd);
}

std::unique_ptr<Chain> Create(const std::string& path, uint64_t size, const std::string& parent) {
  ChainCreateOptions o;
  o.virtual_size = size;
  o.parent_path = parent;
  std::unique_ptr<Chain> chain;
  Check(Chain::Create(vhd_env::DefaultEnv(), path, o, &chain), "create " + path);
  return chain;
}

void ChainRead(const std::string& dir) {
  const uint64_t size = 512ull << 20;
  const uint64_t block = 2u << 20;
  std::string raw = dir + "/plain.raw";
  std::vector<std::string> levels;
  std::vector<uint8_t> expected_block = Data(block, 1);
  // Level k holds the blocks b with b % 4 == k; the child (level 3) is on
  // top, so three quarters of the reads pass through one or more levels
  // that do not hold the data.
  for (int k = 0; k < 4; ++k) {
    std::string path = dir + "/level" + std::to_string(k) + ".vhd";
    auto chain = Create(path, size, k ? levels.back() : "");
    for (uint64_t b = k; b < size / block; b += 4) {
      Check(chain->Write(b * block, expected_block.data(), block), "write level");
    }
    Check(chain->Close(), "close level");
    levels.push_back(path);
  }
  PlainWrite(raw, size, expected_block);
  AlignedBuffer buffer(kChunk);
  ChainOpenOptions o;
  std::unique_ptr<Chain> chain;
  Check(Chain::Open(vhd_env::DefaultEnv(), levels.back(), o, &chain), "open chain");
  auto through_chain = [&] {
    return Seconds([&] {
      for (uint64_t off = 0; off < size; off += kChunk) {
        Check(chain->Read(off, buffer.data(), kChunk), "chain read");
      }
    });
  };
  auto plain = [&] { return Seconds([&] { PlainRead(raw, size, buffer); }); };
  through_chain();  // both warm in the page cache
  plain();
  double plain_s = 1e30, chain_s = 1e30;
  for (int i = 0; i < 5; ++i) {
    plain_s = std::min(plain_s, plain());
    chain_s = std::min(chain_s, through_chain());
  }
  printf("chain_read   ratio %.2f  (plain %.0f MiB/s, 4-deep chain %.0f MiB/s; target >= 0.8)\n",
         plain_s / chain_s, size / plain_s / (1 << 20), size / chain_s / (1 << 20));
  chain.reset();
  for (const std::string& p : levels) unlink(p.c_str());
  unlink(raw.c_str());
}

void Write1G(const std::string& dir) {
  const uint64_t bytes = 1ull << 30;
  AlignedBuffer chunk(kChunk);
  std::vector<uint8_t> data = Data(kChunk, 7);
  std::copy(data.begin(), data.end(), chunk.data());
  std::string raw = dir + "/plain-write.raw", vhd = dir + "/write.vhd";
  auto plain = [&] {
    double s = Seconds([&] { PlainWrite(raw, bytes, chunk); });
    unlink(raw.c_str());
    return s;
  };
  auto engine = [&] {
    double s = Seconds([&] {
      auto chain = Create(vhd, bytes, "");
      for (uint64_t off = 0; off < bytes; off += kChunk) {
        Check(chain->Write(off, chunk.data(), kChunk), "engine write");
      }
      Check(chain->Close(), "close");
    });
    unlink(vhd.c_str());
    return s;
  };
  double plain_s = 1e30, engine_s = 1e30;
  for (int i = 0; i < 3; ++i) {
    plain_s = std::min(plain_s, plain());
    engine_s = std::min(engine_s, engine());
  }
  printf(
      "write_1g     ratio %.2f  (plain %.0f MiB/s, new dynamic disk %.0f MiB/s; target >= 0.7)\n",
      plain_s / engine_s, bytes / plain_s / (1 << 20), bytes / engine_s / (1 << 20));
}

double QemuCreate(const std::string& path) {
  return Seconds([&] {
    const char* argv[] = {"qemu-img", "create", "-q", "-f", "vpc", path.c_str(), "2040G", nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "qemu-img", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      Die("spawn qemu-img");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("qemu-img create");
  });
}

void Create2040G(const std::string& dir) {
  std::string ours = dir + "/big.vhd", theirs = dir + "/big-qemu.vhd";
  auto engine = [&] {
    double s = Seconds([&] { Check(Create(ours, 2040ull << 30, "")->Close(), "close"); });
    unlink(ours.c_str());
    return s;
  };
  auto qemu = [&] {
    double s = QemuCreate(theirs);
    unlink(theirs.c_str());
    return s;
  };
  std::vector<double> e, q;
  for (int i = 0; i < 7; ++i) {
    q.push_back(qemu());
    e.push_back(engine());
  }
  std::sort(e.begin(), e.end());
  std::sort(q.begin(), q.end());
  printf("create_2040g ratio %.2f  (engine %.1f ms, qemu-img %.1f ms, medians; target < 1.5)\n",
         e[3] / q[3], e[3] * 1e3, q[3] * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string dir = base + "/vhd-bench-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) Die("mkdtemp in " + base);
  printf("load average at the start %s\n", ktvhd_bench::LoadAverage().c_str());
  ChainRead(dir);
  Write1G(dir);
  Create2040G(dir);
  printf("load average at the end %s\n", ktvhd_bench::LoadAverage().c_str());
  nftw(
      dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
