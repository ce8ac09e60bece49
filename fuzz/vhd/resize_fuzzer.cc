// Feeds arbitrary bytes to the resize as one disk file, then holds it to
// what resize.h promises:
//   - a resize the engine accepts leaves a disk that opens with the new
//     size, reads as before below the smaller of the two sizes, and reads
//     zeros in the grown space; if the disk checked clean before, it checks
//     clean after; a grown disk shrinks back to its old size (the grown
//     space is zeros) and reads as before again;
//   - a resize the engine refuses leaves the file byte for byte as the
//     writable open left it.
// Nothing may crash or hang.
//
// The input: the new size's word (4 bytes, little-endian; see NewSize), a
// hole in sectors (the low 15 bits of 2 bytes, little-endian) put in front
// of the file's last sector, then the file. The hole lets a fixed disk of
// the smallest size a resize takes (3 MiB) come from a few KiB of input:
// its data, a hole that reads as zeros, its footer. The top bit of those 2
// bytes has the footers' and the dynamic header's checksums made right
// first, so that mutated fields reach the resize rather than stop at the
// opener's checksum test.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scratch_files.h"
#include "vhd/chain.h"
#include "vhd/check.h"
#include "vhd/image.h"
#include "vhd_env/default_env.h"
#include "vhd/resize.h"

namespace {

using namespace vhd;

constexpr uint64_t kSector = 512;
// Ranges up to this many sectors are compared whole; longer ones by a run
// at each end and a few spread between, so huge sizes cost no more than
// small ones.
constexpr uint64_t kWholeSectors = 8192;  // 4 MiB
constexpr uint64_t kRunSectors = 64;
constexpr uint64_t kSpreadPoints = 16;
// The hole stays small enough that the byte-for-byte comparison is cheap.
constexpr uint64_t kMaxHoleSectors = 16384;  // 8 MiB
// A dynamic disk grows by at most this many table entries (1 MiB of
// table), a shrink back reads at most this much grown space.
constexpr uint64_t kMaxNewEntries = 1u << 18;
constexpr uint64_t kMaxGrowBack = 64ull << 20;

using fuzz_scratch::Folder;

std::string Disk() { return Folder() + "/disk.vhd"; }

uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The format's checksum: the ones' complement of the byte sum, the
// checksum field counted as zeros, stored big-endian.
void SetChecksum(uint8_t* p, size_t size, size_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += p[i];
  }
  sum = ~sum;
  for (int i = 0; i < 4; ++i) p[field + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
}

// The footer's checksum (at 64) in the sector at footer when it carries the
// cookie, and the checksum (at 36) of the header its data offset names when
// that lies in head.
void FixChecksums(uint8_t* footer, std::vector<uint8_t>& head) {
  if (std::memcmp(footer, "conectix", 8) != 0) return;
  SetChecksum(footer, kSector, 64);
  const uint64_t at = uint64_t{LoadBE32(footer + 16)} << 32 | LoadBE32(footer + 20);
  if (at < head.size() && head.size() - at >= 1024 &&
      std::memcmp(head.data() + at, "cxsparse", 8) == 0) {
    SetChecksum(head.data() + at, 1024, 36);
  }
}

// The file: head, then a hole of hole_sectors, then tail (its last sector;
// with no hole, the last sector of head).
void WriteDisk(const uint8_t* data, size_t size, uint64_t hole_sectors, bool fix) {
  const size_t tail = hole_sectors == 0 ? 0 : std::min<size_t>(size, kSector);
  std::vector<uint8_t> head(data, data + size - tail);
  std::vector<uint8_t> last(data + size - tail, data + size);
  if (fix) {
    if (tail == kSector) {
      FixChecksums(last.data(), head);
    } else if (head.size() >= kSector) {
      FixChecksums(head.data() + head.size() - kSector, head);
    }
    if (head.size() >= kSector) FixChecksums(head.data(), head);  // the copy at 0
  }
  const int fd = open(Disk().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (!head.empty() && pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
    abort();
  const off_t at = static_cast<off_t>(head.size() + hole_sectors * kSector);
  if (tail != 0 && pwrite(fd, last.data(), tail, at) != static_cast<ssize_t>(tail)) abort();
  if (tail == 0 && ftruncate(fd, at) != 0) abort();
  if (close(fd) != 0) abort();
}

std::vector<uint8_t> ReadDisk() {
  const int fd = open(Disk().c_str(), O_RDONLY);
  if (fd < 0) abort();
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) abort();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  return bytes;
}

// The size a resize is asked for, from the input's word and the disk: small
// and whole-block grows (the latter reach past the table's room and move
// blocks), shrinks, sizes anywhere in or around the range resize takes,
// and sizes that are no whole sectors.
uint64_t NewSize(uint32_t word, uint64_t old_size, uint32_t block_size) {
  const uint64_t n = word >> 3;
  const uint64_t block = block_size != 0 ? block_size : 4096;
  switch (word & 7) {
    case 0:
    case 1:
      return old_size + (n % 8192 + 1) * kSector;
    case 2:
      return old_size / block * block + (n % 64 + 1) * block;
    case 3:
    case 4:
      return old_size - std::min(old_size, (n % 8192 + 1) * kSector);
    case 5:
      return kMinCreateSize + (n % 65536) * kSector;
    case 6:
      return n << 12;  // up to 2 TiB
    default:
      return old_size + n % 1024;
  }
}

// The ranges compared in [from, to): (first sector, sectors).
std::vector<std::pair<uint64_t, uint64_t>> Ranges(uint64_t from, uint64_t to) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (to <= from) return ranges;
  const uint64_t sectors = to - from;
  if (sectors <= kWholeSectors) return {{from, sectors}};
  ranges.emplace_back(from, kRunSectors);
  for (uint64_t i = 1; i <= kSpreadPoints; ++i) {
    ranges.emplace_back(from + (sectors - kRunSectors) / (kSpreadPoints + 1) * i, kRunSectors);
  }
  ranges.emplace_back(to - kRunSectors, kRunSectors);
  return ranges;
}

using Reads = std::vector<std::vector<uint8_t>>;

// What the disk file reads at ranges (through a read-only, unlocked open:
// the writable one may hold the lock); false when it does not open or a
// read fails.
bool Capture(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t expected_size,
             Reads* reads) {
  ChainOpenOptions o;
  o.open_parents = false;
  o.lock_policy = LockPolicy::kNone;
  std::unique_ptr<Chain> chain;
  if (Chain::Open(vhd_env::DefaultEnv(), Disk(), o, &chain) != kOk) return false;
  if (chain->virtual_size() != expected_size) return false;
  reads->clear();
  for (const auto& range : ranges) {
    std::vector<uint8_t> run(range.second * kSector);
    if (chain->ReadSectors(range.first, range.second, run.data()) != kOk) return false;
    reads->push_back(std::move(run));
  }
  return true;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

struct Checked {
  bool clean = false;       // no finding at all
  bool error_free = false;  // warnings at most
};

Checked CheckOf() {
  CheckOptions options;
  options.follow_parents = false;
  CheckReport report;
  if (CheckDisk(vhd_env::DefaultEnv(), Disk(), options, &report) != kOk) return {};
  return {report.findings.empty(), !report.HasErrors()};
}

Status Resize(uint64_t new_size, ResizeResult* result) {
  std::unique_ptr<Image> image;
  Status s = Image::Open(vhd_env::DefaultEnv(), Disk(), FileAccess::kReadWrite,
                         LockMode::kExclusive, &image);
  if (s != kOk) return s;
  s = ResizeImage(*image, new_size, result);
  const Status closed = image->Close();
  return s != kOk ? s : closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint32_t word = 0;
  std::memcpy(&word, data, 4);
  const uint32_t layout = uint32_t{data[4]} | uint32_t{data[5]} << 8;
  const uint64_t hole = (layout & 0x7fff) % (kMaxHoleSectors + 1);
  WriteDisk(data + 6, size - 6, hole, (layout & 0x8000) != 0);

  const Checked before = CheckOf();
  std::unique_ptr<Image> image;
  if (Image::Open(vhd_env::DefaultEnv(), Disk(), FileAccess::kReadWrite, LockMode::kExclusive,
                  &image) != kOk) {
    return 0;
  }
  // The open for writing may mend what it may (a footer copy): the refusal
  // is held to the file as it left it.
  const std::vector<uint8_t> opened = ReadDisk();
  const uint64_t old_size = image->virtual_size();
  uint64_t new_size = NewSize(word, old_size, image->block_size());
  if (image->sparse() && new_size > old_size) {
    const uint64_t most = (uint64_t{image->block_count()} + kMaxNewEntries) * image->block_size();
    new_size = std::min(new_size, most);
  }
  const uint64_t kept = std::min(old_size, new_size) / kSector;
  const auto kept_ranges = Ranges(0, kept);
  Reads kept_before;
  const bool readable = !image->differencing() && Capture(kept_ranges, old_size, &kept_before);

  ResizeResult result;
  const Status s = ResizeImage(*image, new_size, &result);
  const Status closed = image->Close();
  image.reset();
  if (s != kOk) {
    if (ReadDisk() != opened) abort();
    return 0;
  }
  if (closed != kOk) abort();
  if (result.old_size != old_size || result.new_size != new_size) abort();

  Reads kept_after;
  if (!Capture(kept_ranges, new_size, &kept_after)) {
    // A disk that read before reads after its resize.
    if (readable) abort();
    return 0;
  }
  if (readable && kept_after != kept_before) abort();
  const uint64_t new_sectors = new_size / kSector;
  if (new_size > old_size) {
    // Grown space: from the old end (a fixed disk's old footer, a dynamic
    // disk's last block behind the old end) to the new one.
    Reads grown;
    if (!Capture(Ranges(old_size / kSector, new_sectors), new_size, &grown)) abort();
    for (const auto& run : grown) {
      if (!AllZero(run)) abort();
    }
  }
  const Checked after = CheckOf();
  if (before.clean && !after.clean) abort();
  if (before.error_free && !after.error_free) abort();

  // Back to the old size: the grown space reads zeros, so nothing refuses.
  if (readable && new_size > old_size && old_size >= kMinCreateSize &&
      new_size - old_size <= kMaxGrowBack && old_size % kSector == 0) {
    ResizeResult back;
    if (Resize(old_size, &back) != kOk) abort();
    Reads kept_back;
    if (!Capture(kept_ranges, old_size, &kept_back)) abort();
    if (kept_back != kept_before) abort();
    const Checked shrunk = CheckOf();
    if (before.clean && !shrunk.clean) abort();
    if (before.error_free && !shrunk.error_free) abort();
  }
  return 0;
}
