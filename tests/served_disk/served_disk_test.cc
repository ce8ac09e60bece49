// The served disk both servers call: zeroing and trims that never let a
// parent show through nor allocate for zeros, flushes that make writes
// durable, the map of where a read can be served from a file, and each
// server's answers, over a chain and over a plain file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "served_disk/chain_disk.h"
#include "served_disk/raw_file_disk.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/fault_injection.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;
using served_disk::ChainDisk;
using served_disk::Disk;
using served_disk::FileRun;
using served_disk::MappedRange;
using served_disk::Peer;
using served_disk::RawFileDisk;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::ReadThrough;
using vhd_test::WriteThrough;

constexpr uint64_t kMiB = 1ull << 20;

std::unique_ptr<ChainDisk> OpenChain(const std::string& path, bool writable, const Peer& peer,
                                     vhd::Env& env = vhd_env::DefaultEnv()) {
  std::unique_ptr<ChainDisk> disk;
  EXPECT_EQ(ChainDisk::Open(env, path, writable, peer, &disk), vhd::kOk) << path;
  return disk;
}

std::string MapText(Disk& disk) {
  std::vector<MappedRange> ranges;
  EXPECT_EQ(disk.Map(0, disk.size(), false, &ranges), vhd::kOk);
  std::string text;
  for (const MappedRange& r : ranges) {
    text += std::to_string(r.offset / 1024) + "K+" + std::to_string(r.length / 1024) +
            "K:" + (r.stored ? "data " : "hole ");
  }
  return text;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t offset, size_t length) {
  return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
}

// base: 8 MiB dynamic, 2 MiB blocks, data at [2 MiB, 3 MiB); child: data at
// [5 MiB, 5 MiB + 4 KiB).
struct TwoLevels {
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  std::string child = dir / "child.vhd";
  TwoLevels() {
    MakeDisk(base, 8 * kMiB);
    WriteThrough(base, 2 * kMiB, Pattern(kMiB, 1));
    MakeChild(child, base);
    WriteThrough(child, 5 * kMiB, Pattern(4096, 2));
  }
};

enum class Op { kZero, kTrim };

vhd::Status Apply(Disk& disk, Op op, uint64_t offset, uint64_t length) {
  return op == Op::kZero ? disk.Zero(offset, length, false) : disk.Trim(offset, length, false);
}

// The range starts inside the parent's data and ends inside the child's,
// crossing a hole of both: the parent's bytes must not show through, the
// bytes either side stay, the hole stays a hole, the parent is untouched.
// Over bytes that read as zeros already (the parent's block holds zeros at
// [3 MiB, 4 MiB)) the child allocates nothing.
TEST(ServedDiskZero, ZeroAndTrimHideTheParentKeepTheEdgesAndAllocateNothing) {
  const struct Case {
    const char* name;
    const Peer& peer;
    Op op;
    uint64_t offset;
    uint64_t end;
    bool child_grows;
  } cases[] = {
      {"block device zero, byte range", served_disk::kBlockDevice, Op::kZero, 2 * kMiB + 100,
       5 * kMiB + 1000, true},
      {"block device trim, byte range", served_disk::kBlockDevice, Op::kTrim, 2 * kMiB + 100,
       5 * kMiB + 1000, true},
      {"NBD trim, sectors", served_disk::kNbdClient, Op::kTrim, 2 * kMiB + 512, 5 * kMiB + 1024,
       true},
      {"NBD zero over zeros", served_disk::kNbdClient, Op::kZero, 3 * kMiB, 5 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLevels disk;
    const std::vector<uint8_t> base_before = vhd_test::ReadAll(disk.base);
    const std::vector<uint8_t> before = ReadThrough(disk.child, 0, 8 * kMiB);
    const size_t child_size = vhd_test::ReadAll(disk.child).size();
    std::string map_before;
    {
      auto served = OpenChain(disk.child, true, c.peer);
      map_before = MapText(*served);
      ASSERT_EQ(Apply(*served, c.op, c.offset, c.end - c.offset), vhd::kOk);
      EXPECT_EQ(MapText(*served), map_before);
      ASSERT_EQ(served->Close(), vhd::kOk);
    }
    std::vector<uint8_t> expected = before;
    std::fill(expected.begin() + c.offset, expected.begin() + c.end, 0);
    EXPECT_TRUE(ReadThrough(disk.child, 0, 8 * kMiB) == expected);
    EXPECT_TRUE(vhd_test::ReadAll(disk.base) == base_before);
    if (c.child_grows) {
      EXPECT_GT(vhd_test::ReadAll(disk.child).size(), child_size);
    } else {
      EXPECT_EQ(vhd_test::ReadAll(disk.child).size(), child_size);
    }
  }
}

// A raw file has no parent: zeroing and trims release its blocks, or write
// zeros where they cannot; either way the range, and only it, reads zeros.
TEST(ServedDiskZero, RawFileZeroAndTrimClearExactlyTheRange) {
  for (const Op op : {Op::kZero, Op::kTrim}) {
    SCOPED_TRACE(op == Op::kZero ? "zero" : "trim");
    ScratchDir dir;
    const std::string path = dir / "disk.raw";
    const std::vector<uint8_t> bytes = Pattern(4 * kMiB, 7);
    vhd_test::WriteAll(path, bytes);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      RawFileDisk served(fd, 4 * kMiB, true, served_disk::kBlockDevice);
      ASSERT_EQ(Apply(served, op, kMiB + 3, 2 * kMiB), vhd::kOk);
      ASSERT_EQ(served.Flush(), vhd::kOk);
    }
    close(fd);
    std::vector<uint8_t> expected = bytes;
    std::fill(expected.begin() + kMiB + 3, expected.begin() + 3 * kMiB + 3, 0);
    EXPECT_TRUE(vhd_test::ReadAll(path) == expected);
  }
}

// Read-only disks refuse every change, each server in its own words.
TEST(ServedDisk, ReadOnlyRefusesChangesAsEachPeerExpects) {
  TwoLevels disk;
  ScratchDir dir;
  vhd_test::WriteAll(dir / "disk.raw", Pattern(kMiB, 3));
  const int fd = open((dir / "disk.raw").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto chain = OpenChain(disk.child, false, served_disk::kNbdClient);
  RawFileDisk raw(fd, kMiB, false, served_disk::kBlockDevice);
  const struct {
    Disk* disk;
    int refused;
  } cases[] = {{chain.get(), EPERM}, {&raw, EROFS}};
  const std::vector<uint8_t> data(512, 9);
  for (const auto& c : cases) {
    EXPECT_EQ(c.disk->Write(0, data.data(), 512, false), vhd::kWriteProtect);
    EXPECT_EQ(c.disk->Zero(0, 512, false), vhd::kWriteProtect);
    EXPECT_EQ(c.disk->Trim(0, 512, false), vhd::kWriteProtect);
    EXPECT_EQ(c.disk->Flush(), vhd::kOk);
    EXPECT_EQ(served_disk::ErrnoFor(c.disk->peer(), vhd::kWriteProtect), c.refused);
  }
  close(fd);
  EXPECT_EQ(ReadThrough(disk.child, 5 * kMiB, 4096), Pattern(4096, 2));
  EXPECT_EQ(vhd_test::ReadAll(dir / "disk.raw"), Pattern(kMiB, 3));
}

// Power is lost right after the request: what a durable write or a flush
// covered is on the disk, a plain write over stored sectors is not (which
// shows the loss is real).
TEST(ServedDiskFlush, DurableWritesAndFlushesSurvivePowerLoss) {
  const struct {
    const char* name;
    bool durable;
    bool flush;
    bool survives;
  } cases[] = {{"durable write", true, false, true},
               {"write, then flush", false, true, true},
               {"write alone", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLevels disk;
    const std::vector<uint8_t> old_bytes = Pattern(4096, 2);
    const std::vector<uint8_t> new_bytes = Pattern(4096, 8);
    {
      vhd_test::FaultInjectingEnv env(vhd_env::DefaultEnv());
      auto served = OpenChain(disk.child, true, served_disk::kNbdClient, env);
      ASSERT_EQ(served->Write(5 * kMiB, new_bytes.data(), 4096, c.durable), vhd::kOk);
      if (c.flush) {
        ASSERT_EQ(served->Flush(), vhd::kOk);
      }
      env.CutAt(env.mutation_count() + 1);
      served.reset();
    }
    EXPECT_EQ(ReadThrough(disk.child, 5 * kMiB, 4096), c.survives ? new_bytes : old_bytes);
  }
}

// Where a read may be sent straight from a file: one run of one level's
// file, named by the level and the offset where the bytes lie in it.
TEST(ServedDiskMap, FirstRunNamesTheFileAndOffsetHoldingTheBytes) {
  TwoLevels disk;
  auto served = OpenChain(disk.child, false, served_disk::kBlockDevice);
  const std::vector<uint8_t> child_file = vhd_test::ReadAll(disk.child);
  const std::vector<uint8_t> base_file = vhd_test::ReadAll(disk.base);
  const struct {
    uint64_t offset;
    size_t length;
    size_t level;
    std::vector<uint8_t> bytes;
  } runs[] = {{5 * kMiB, 4096, 0, Pattern(4096, 2)},
              {2 * kMiB + 4096, 64 * 1024, 1, Slice(Pattern(kMiB, 1), 4096, 64 * 1024)}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.offset);
    FileRun run;
    ASSERT_TRUE(served->MapFirstRun(r.offset, r.length, &run));
    EXPECT_EQ(run.level, r.level);
    const std::vector<uint8_t>& file = r.level == 0 ? child_file : base_file;
    ASSERT_LE(run.offset + r.length, file.size());
    EXPECT_EQ(Slice(file, run.offset, r.length), r.bytes);
  }
  // Not one run of a file: a hole, data then a hole, part of a sector, the
  // end of the parent's block then a hole.
  FileRun run;
  EXPECT_FALSE(served->MapFirstRun(0, 4096, &run));
  EXPECT_FALSE(served->MapFirstRun(5 * kMiB, 8192, &run));
  EXPECT_FALSE(served->MapFirstRun(5 * kMiB, 100, &run));
  EXPECT_FALSE(served->MapFirstRun(4 * kMiB - 4096, 8192, &run));
}

// The named choices: which errno each server's peer gets, and which
// requests it may send.
TEST(ServedDiskPeer, EachServerAnswersInItsPeersTerms) {
  const struct {
    vhd::Status status;
    int block_device;
    int nbd;
  } cases[] = {{vhd::kOk, 0, 0},
               {vhd::kWriteProtect, EROFS, EPERM},
               {vhd::kAccessDenied, EROFS, EPERM},
               {vhd::kSharingViolation, EIO, EBUSY},
               {vhd::kFileNotFound, EIO, ENOENT},
               {vhd::kDiskFull, ENOSPC, ENOSPC},
               {vhd::kInvalidParameter, EINVAL, EINVAL},
               {vhd::kBitmapMismatch, EIO, EIO}};
  for (const auto& c : cases) {
    EXPECT_EQ(served_disk::ErrnoFor(served_disk::kBlockDevice, c.status), c.block_device)
        << c.status;
    EXPECT_EQ(served_disk::ErrnoFor(served_disk::kNbdClient, c.status), c.nbd) << c.status;
  }

  TwoLevels disk;
  auto device = OpenChain(disk.child, true, served_disk::kBlockDevice);
  std::vector<uint8_t> bytes(1000);
  EXPECT_EQ(device->Read(2 * kMiB + 100, bytes.data(), bytes.size()), vhd::kOk);
  EXPECT_EQ(bytes, Slice(Pattern(kMiB, 1), 100, 1000));
  EXPECT_EQ(device->Read(8 * kMiB - 512, bytes.data(), 1000), vhd::kInvalidParameter);
  device.reset();
  auto nbd = OpenChain(disk.child, true, served_disk::kNbdClient);
  EXPECT_EQ(nbd->Read(2 * kMiB + 100, bytes.data(), bytes.size()), vhd::kInvalidParameter);
  EXPECT_EQ(nbd->Zero(2 * kMiB + 100, 1000, false), vhd::kInvalidParameter);
  EXPECT_EQ(nbd->Read(2 * kMiB, bytes.data(), 512), vhd::kOk);
}

}  // namespace
