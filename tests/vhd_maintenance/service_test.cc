// MergeVirtualDisk and CompactVirtualDisk as callers of the service see
// them: the records and arguments they refuse, disks held by a writer, and
// the layout lock a compaction takes for readers of the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "attach/layout_lock.h"
#include "base/utf.h"
#include "ktvhd_platform.h"
#include "support/engine_helpers.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/maintenance_helpers.h"
#include "support/scratch_dir.h"

namespace ktvhd_test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 512u << 10;

VIRTUAL_STORAGE_TYPE VhdType() {
  VIRTUAL_STORAGE_TYPE type = {};
  type.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
  type.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  return type;
}

// A disk handle closed at the end of the scope.
class Disk {
 public:
  DWORD Open(const std::string& path, DWORD mask, ULONG rw_depth, DWORD flags = 0) {
    VIRTUAL_STORAGE_TYPE type = VhdType();
    OPEN_VIRTUAL_DISK_PARAMETERS parameters = {};
    parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.RWDepth = rw_depth;
    std::u16string wide;
    ktplat::Utf8ToUtf16(path, &wide);
    return OpenVirtualDisk(&type, reinterpret_cast<PCWSTR>(wide.c_str()),
                           static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask),
                           static_cast<OPEN_VIRTUAL_DISK_FLAG>(flags), &parameters, &handle_);
  }
  ~Disk() { Close(); }
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

DWORD Merge(HANDLE handle, ULONG depth, DWORD flags = 0, ULONG version = 1, bool with_record = true,
            LPOVERLAPPED overlapped = nullptr) {
  MERGE_VIRTUAL_DISK_PARAMETERS parameters = {};
  std::memcpy(&parameters.Version, &version, sizeof version);
  parameters.Version1.MergeDepth = depth;
  return MergeVirtualDisk(handle, static_cast<MERGE_VIRTUAL_DISK_FLAG>(flags),
                          with_record ? &parameters : nullptr, overlapped);
}

DWORD Compact(HANDLE handle, DWORD flags = 0, ULONG version = 1, bool with_record = true,
              LPOVERLAPPED overlapped = nullptr) {
  COMPACT_VIRTUAL_DISK_PARAMETERS parameters = {};
  std::memcpy(&parameters.Version, &version, sizeof version);
  return CompactVirtualDisk(handle, static_cast<COMPACT_VIRTUAL_DISK_FLAG>(flags),
                            with_record ? &parameters : nullptr, overlapped);
}

// base <- mid <- child, 8 MiB, each level with data of its own.
struct ThreeLevels {
  ScratchDir dir;
  std::string base = dir / "base.vhd", mid = dir / "mid.vhd", child = dir / "child.vhd";
  ThreeLevels() {
    MakeDisk(base, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
    WriteThrough(base, 0, Pattern(4 * kMiB, 1));
    MakeChildWithBlockSize(mid, base, kBlock);
    WriteThrough(mid, kMiB, Pattern(2 * kMiB, 2, 2048));
    MakeChildWithBlockSize(child, mid, kBlock);
    WriteThrough(child, 2 * kMiB + 4096, Pattern(kMiB, 3, 4104));
  }
  std::vector<std::vector<uint8_t>> Files() const {
    return {ReadAll(base), ReadAll(mid), ReadAll(child)};
  }
};

TEST(MergeService, RefusesRecordsAndDepthsItCannotServe) {
  ThreeLevels chain;
  // Only its presence matters: the service completes every call before it
  // returns.
  alignas(8) unsigned char overlapped_record[64] = {};
  auto* overlapped = reinterpret_cast<LPOVERLAPPED>(overlapped_record);
  struct Case {
    const char* what;
    DWORD mask;
    ULONG rw_depth;
    DWORD open_flags;
    ULONG depth;
    DWORD merge_flags;
    ULONG version;
    bool with_record;
    LPOVERLAPPED overlapped;
    DWORD expected;
  } cases[] = {
      {"merge flags", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 1, 1, 1, true, nullptr,
       ERROR_INVALID_PARAMETER},
      {"no record", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 1, 0, 1, false, nullptr,
       ERROR_INVALID_PARAMETER},
      {"record version 2", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 1, 0, 2, true, nullptr,
       ERROR_INVALID_PARAMETER},
      {"depth 0", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 0, 0, 1, true, nullptr,
       ERROR_INVALID_PARAMETER},
      {"depth beyond the base", VIRTUAL_DISK_ACCESS_METAOPS, 4, 0, 3, 0, 1, true, nullptr,
       ERROR_INVALID_PARAMETER},
      {"read/write depth equal to the merge depth", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 2, 0, 1,
       true, nullptr, ERROR_INVALID_PARAMETER},
      {"opened without parents", VIRTUAL_DISK_ACCESS_METAOPS, 2, OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS,
       1, 0, 1, true, nullptr, ERROR_INVALID_PARAMETER},
      {"opened for information only", VIRTUAL_DISK_ACCESS_GET_INFO, 2, 0, 1, 0, 1, true, nullptr,
       ERROR_ACCESS_DENIED},
      {"opened without metadata operations", VIRTUAL_DISK_ACCESS_ATTACH_RW, 2, 0, 1, 0, 1, true,
       nullptr, ERROR_ACCESS_DENIED},
      {"overlapped", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 1, 0, 1, true, overlapped,
       ERROR_NOT_SUPPORTED},
  };
  const auto files = chain.Files();
  for (const Case& c : cases) {
    Disk disk;
    ASSERT_EQ(disk.Open(chain.child, c.mask, c.rw_depth, c.open_flags), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(Merge(disk.get(), c.depth, c.merge_flags, c.version, c.with_record, c.overlapped),
              c.expected)
        << c.what;
    disk.Close();
    EXPECT_TRUE(chain.Files() == files) << c.what << ": nothing changed";
  }
  EXPECT_EQ(Merge(reinterpret_cast<HANDLE>(0x7777), 1), ERROR_INVALID_HANDLE);
}

TEST(MergeService, MergesIntoTheAncestorTheDepthNames) {
  for (ULONG depth : {1u, 2u}) {
    ThreeLevels chain;
    std::vector<uint8_t> child_view = DiskView(chain.child);
    std::string target = depth == 1 ? chain.mid : chain.base;
    Disk disk;
    ASSERT_EQ(disk.Open(chain.child, VIRTUAL_DISK_ACCESS_METAOPS, depth + 1), ERROR_SUCCESS);
    EXPECT_EQ(Merge(disk.get(), depth), ERROR_SUCCESS) << depth;
    disk.Close();
    EXPECT_TRUE(DiskView(target) == child_view) << depth;
  }
}

TEST(CompactService, RefusesRecordsAndDisksItCannotServe) {
  ScratchDir dir;
  std::string dynamic = dir / "dynamic.vhd", fixed = dir / "fixed.vhd";
  MakeDisk(dynamic, 4 * kMiB, vhd::DiskType::kDynamic, kBlock);
  WriteThrough(dynamic, 0, std::vector<uint8_t>(4096, 0));
  MakeDisk(fixed, 4 * kMiB, vhd::DiskType::kFixed);
  WriteThrough(fixed, 0, std::vector<uint8_t>(4096, 0));
  // Only its presence matters: the service completes every call before it
  // returns.
  alignas(8) unsigned char overlapped_record[64] = {};
  auto* overlapped = reinterpret_cast<LPOVERLAPPED>(overlapped_record);
  const DWORD compact_mask = VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO;
  struct Case {
    const char* what;
    std::string path;
    DWORD mask;
    DWORD flags;
    ULONG version;
    LPOVERLAPPED overlapped;
    DWORD expected;
  } cases[] = {
      {"no zero scan", dynamic, compact_mask, COMPACT_VIRTUAL_DISK_FLAG_NO_ZERO_SCAN, 1, nullptr,
       ERROR_INVALID_PARAMETER},
      {"no block moves", dynamic, compact_mask, COMPACT_VIRTUAL_DISK_FLAG_NO_BLOCK_MOVES, 1,
       nullptr, ERROR_INVALID_PARAMETER},
      {"record version 0", dynamic, compact_mask, 0, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"record version 2", dynamic, compact_mask, 0, 2, nullptr, ERROR_INVALID_PARAMETER},
      {"opened for information only", dynamic, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, nullptr,
       ERROR_ACCESS_DENIED},
      {"overlapped", dynamic, compact_mask, 0, 1, overlapped, ERROR_NOT_SUPPORTED},
      {"a fixed disk", fixed, compact_mask, 0, 1, nullptr, ERROR_VHD_INVALID_TYPE},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> before = ReadAll(c.path);
    Disk disk;
    ASSERT_EQ(disk.Open(c.path, c.mask, 1), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(Compact(disk.get(), c.flags, c.version, true, c.overlapped), c.expected) << c.what;
    disk.Close();
    EXPECT_TRUE(ReadAll(c.path) == before) << c.what << ": nothing changed";
  }
  EXPECT_EQ(Compact(reinterpret_cast<HANDLE>(0x7777)), ERROR_INVALID_HANDLE);

  // The record is optional.
  Disk disk;
  ASSERT_EQ(disk.Open(dynamic, compact_mask, 1), ERROR_SUCCESS);
  EXPECT_EQ(Compact(disk.get(), 0, 1, /*with_record=*/false), ERROR_SUCCESS);
  disk.Close();
  EXPECT_EQ(FileSize(dynamic), 512 + 1024 + 512 + 512u) << "the zero block is gone";
}

TEST(MaintenanceService, ADiskHeldByAWriterCannotBeOpenedForEither) {
  ThreeLevels chain;
  const auto files = chain.Files();
  for (const std::string& held : {chain.child, chain.mid}) {
    Disk writer;
    ASSERT_EQ(writer.Open(held, VIRTUAL_DISK_ACCESS_ATTACH_RW | VIRTUAL_DISK_ACCESS_DETACH, 1),
              ERROR_SUCCESS);
    Disk merge;
    EXPECT_EQ(merge.Open(chain.child, VIRTUAL_DISK_ACCESS_METAOPS, 2), ERROR_SHARING_VIOLATION)
        << held;
    if (held == chain.child) {
      Disk compact;
      EXPECT_EQ(
          compact.Open(chain.child, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO, 1),
          ERROR_SHARING_VIOLATION);
    }
  }
  EXPECT_TRUE(chain.Files() == files);
}

TEST(CompactService, EveryLayoutChangeWaitsForTheLayoutLockReaders) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
  WriteThrough(path, 0, std::vector<uint8_t>(kBlock, 0));
  WriteThrough(path, 9 * kBlock, Pattern(4096, 1));
  const std::vector<uint8_t> before = ReadAll(path);
  const std::vector<uint8_t> view = DiskView(path);

  // A reader as an attachment's server is one: the shared layout lock on a
  // description of its own.
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(ktattach::SetLayoutLock(reader, F_RDLCK), 0);

  Disk disk;
  ASSERT_EQ(disk.Open(path, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO, 1),
            ERROR_SUCCESS);
  std::atomic<bool> finished{false};
  DWORD code = ERROR_GEN_FAILURE;
  std::thread compaction([&] {
    code = Compact(disk.get());
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished.load()) << "the compaction waits for the reader";
  EXPECT_TRUE(ReadAll(path) == before) << "nothing moved while the reader looked";
  ASSERT_EQ(ktattach::SetLayoutLock(reader, F_UNLCK), 0);
  compaction.join();
  close(reader);
  EXPECT_EQ(code, ERROR_SUCCESS);
  disk.Close();
  EXPECT_LT(FileSize(path), before.size());
  EXPECT_TRUE(DiskView(path) == view);
}

}  // namespace
}  // namespace ktvhd_test
