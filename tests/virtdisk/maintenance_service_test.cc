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
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/scratch_dir.h"

namespace ktvhd_test {

using vhd_test::DiskView;
using vhd_test::FileSize;
using vhd_test::FooterProblems;
using vhd_test::MakeChildWithBlockSize;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::WriteThrough;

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
    base::Utf8ToUtf16(path, &wide);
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
  // An OVERLAPPED without an event, which the platform would complete
  // through the disk handle: not supported.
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
      {"overlapped without an event", VIRTUAL_DISK_ACCESS_METAOPS, 2, 0, 1, 0, 1, true, overlapped,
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
  // An OVERLAPPED without an event, which the platform would complete
  // through the disk handle: not supported.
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
      {"overlapped without an event", dynamic, compact_mask, 0, 1, overlapped, ERROR_NOT_SUPPORTED},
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
  ASSERT_EQ(attach::SetLayoutLock(reader, F_RDLCK), 0);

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
  ASSERT_EQ(attach::SetLayoutLock(reader, F_UNLCK), 0);
  compaction.join();
  close(reader);
  EXPECT_EQ(code, ERROR_SUCCESS);
  disk.Close();
  EXPECT_LT(FileSize(path), before.size());
  EXPECT_TRUE(DiskView(path) == view);
}

// An event and an OVERLAPPED naming it: the service's asynchronous form.
class AsyncCall {
 public:
  AsyncCall() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { overlapped_.hEvent = event_; }
  ~AsyncCall() { CloseHandle(event_); }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  LPOVERLAPPED overlapped() { return &overlapped_; }
  HANDLE event() const { return event_; }

  // Polls the progress until the event is set, keeping what it saw, then
  // returns the result as GetOverlappedResult gives it.
  DWORD Finish(HANDLE disk, std::vector<VIRTUAL_DISK_PROGRESS>* seen) {
    for (;;) {
      const bool ended = WaitForSingleObject(event_, 5) == WAIT_OBJECT_0;
      VIRTUAL_DISK_PROGRESS progress = {};
      if (GetVirtualDiskOperationProgress(disk, &overlapped_, &progress) == ERROR_SUCCESS) {
        seen->push_back(progress);
      }
      if (ended) break;
    }
    return Result();
  }

  DWORD Result() {
    DWORD bytes = 99;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = GetOverlappedResult(nullptr, &overlapped_, &bytes, TRUE);
    EXPECT_EQ(bytes, 0u);
    return ok ? ERROR_SUCCESS : GetLastError();
  }

 private:
  HANDLE event_;
  OVERLAPPED overlapped_ = {};
};

// While pending the values never go down and stay within the total; the
// last report carries the result with everything done.
void ExpectProgressToCompletion(const std::vector<VIRTUAL_DISK_PROGRESS>& seen, uint64_t total,
                                DWORD result) {
  ASSERT_FALSE(seen.empty());
  uint64_t previous = 0;
  for (const VIRTUAL_DISK_PROGRESS& p : seen) {
    if (p.OperationStatus != ERROR_IO_PENDING) continue;
    EXPECT_GE(p.CurrentValue, previous);
    EXPECT_LE(p.CurrentValue, p.CompletionValue);
    // 0 only before the operation's first report.
    EXPECT_TRUE(p.CompletionValue == total || p.CompletionValue == 0) << p.CompletionValue;
    previous = p.CurrentValue;
  }
  EXPECT_EQ(seen.back().OperationStatus, result);
  if (result == ERROR_SUCCESS) {
    EXPECT_EQ(seen.back().CurrentValue, total);
    EXPECT_EQ(seen.back().CompletionValue, total);
  }
}

TEST(MergeService, AsynchronousMergeReportsProgressAndItsResult) {
  ThreeLevels chain;
  std::vector<uint8_t> child_view = DiskView(chain.child);
  Disk disk;
  ASSERT_EQ(disk.Open(chain.child, VIRTUAL_DISK_ACCESS_METAOPS, 2), ERROR_SUCCESS);
  AsyncCall call;
  ASSERT_EQ(Merge(disk.get(), 1, 0, 1, true, call.overlapped()), ERROR_IO_PENDING);
  std::vector<VIRTUAL_DISK_PROGRESS> seen;
  EXPECT_EQ(call.Finish(disk.get(), &seen), ERROR_SUCCESS);
  EXPECT_TRUE(HasOverlappedIoCompleted(call.overlapped()));
  ExpectProgressToCompletion(seen, 8 * kMiB, ERROR_SUCCESS);
  // The handle serves the next call as before.
  AsyncCall again;
  ASSERT_EQ(Merge(disk.get(), 1, 0, 1, true, again.overlapped()), ERROR_IO_PENDING);
  EXPECT_EQ(again.Result(), ERROR_SUCCESS);
  disk.Close();
  EXPECT_TRUE(DiskView(chain.mid) == child_view);
}

TEST(CompactService, AsynchronousCompactionShrinksAndErrorsComeThroughTheOverlapped) {
  ScratchDir dir;
  std::string dynamic = dir / "dynamic.vhd", fixed = dir / "fixed.vhd";
  MakeDisk(dynamic, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
  WriteThrough(dynamic, 0, std::vector<uint8_t>(kBlock, 0));
  WriteThrough(dynamic, 9 * kBlock, Pattern(4096, 1));
  MakeDisk(fixed, 4 * kMiB, vhd::DiskType::kFixed);
  const uint64_t size_before = FileSize(dynamic);
  const std::vector<uint8_t> view = DiskView(dynamic);
  const DWORD mask = VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO;

  Disk disk;
  ASSERT_EQ(disk.Open(dynamic, mask, 1), ERROR_SUCCESS);
  AsyncCall call;
  ASSERT_EQ(Compact(disk.get(), 0, 1, true, call.overlapped()), ERROR_IO_PENDING);
  std::vector<VIRTUAL_DISK_PROGRESS> seen;
  EXPECT_EQ(call.Finish(disk.get(), &seen), ERROR_SUCCESS);
  // Two allocated blocks, each counted twice.
  ExpectProgressToCompletion(seen, 4 * (512 + kBlock), ERROR_SUCCESS);
  disk.Close();
  EXPECT_LT(FileSize(dynamic), size_before);
  EXPECT_TRUE(DiskView(dynamic) == view);

  // What the disk's state rules out is found by the operation: the call
  // itself is pending, the result says why.
  const std::vector<uint8_t> fixed_before = ReadAll(fixed);
  Disk fixed_disk;
  ASSERT_EQ(fixed_disk.Open(fixed, mask, 1), ERROR_SUCCESS);
  AsyncCall refused;
  ASSERT_EQ(Compact(fixed_disk.get(), 0, 1, true, refused.overlapped()), ERROR_IO_PENDING);
  seen.clear();
  EXPECT_EQ(refused.Finish(fixed_disk.get(), &seen), ERROR_VHD_INVALID_TYPE);
  EXPECT_EQ(seen.back().OperationStatus, ERROR_VHD_INVALID_TYPE);
  fixed_disk.Close();
  EXPECT_TRUE(ReadAll(fixed) == fixed_before);
}

TEST(MaintenanceService, AsynchronousCallsRefuseWhatTheyCannotServe) {
  ThreeLevels chain;
  const auto files = chain.Files();
  Disk disk;
  ASSERT_EQ(disk.Open(chain.child, VIRTUAL_DISK_ACCESS_METAOPS, 2), ERROR_SUCCESS);
  OVERLAPPED forged = {};
  forged.hEvent = reinterpret_cast<HANDLE>(0x7777);
  OVERLAPPED disk_as_event = {};
  disk_as_event.hEvent = disk.get();
  EXPECT_EQ(Merge(disk.get(), 1, 0, 1, true, &forged), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Merge(disk.get(), 1, 0, 1, true, &disk_as_event), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Compact(disk.get(), 0, 1, true, &forged), ERROR_INVALID_HANDLE);
  // Arguments are refused at once, not through the OVERLAPPED.
  AsyncCall call;
  EXPECT_EQ(Merge(disk.get(), 5, 0, 1, true, call.overlapped()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForSingleObject(call.event(), 0), WAIT_TIMEOUT);

  // Progress of an operation that never started, through the wrong
  // structure or without one.
  VIRTUAL_DISK_PROGRESS progress = {};
  EXPECT_EQ(GetVirtualDiskOperationProgress(disk.get(), call.overlapped(), &progress),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetVirtualDiskOperationProgress(disk.get(), nullptr, &progress),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetVirtualDiskOperationProgress(disk.get(), call.overlapped(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetVirtualDiskOperationProgress(reinterpret_cast<HANDLE>(0x7777), call.overlapped(),
                                            &progress),
            ERROR_INVALID_HANDLE);
  disk.Close();
  EXPECT_TRUE(chain.Files() == files);
}

TEST(CompactService, AnOperationIsBusyUntilItEndsAndStopsWhenItsHandleCloses) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
  WriteThrough(path, 0, std::vector<uint8_t>(kBlock, 0));
  WriteThrough(path, 9 * kBlock, Pattern(4096, 1));
  const std::vector<uint8_t> before = ReadAll(path);
  const std::vector<uint8_t> view = DiskView(path);
  const uint64_t block_bytes = 512 + kBlock;

  // A reader holding the layout lock keeps the compaction at its first
  // layout change, after it examined both blocks.
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(attach::SetLayoutLock(reader, F_RDLCK), 0);
  const DWORD mask = VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO;
  Disk disk;
  ASSERT_EQ(disk.Open(path, mask, 1), ERROR_SUCCESS);
  AsyncCall call;
  ASSERT_EQ(Compact(disk.get(), 0, 1, true, call.overlapped()), ERROR_IO_PENDING);
  VIRTUAL_DISK_PROGRESS progress = {};
  // Until it waits for the reader after two blocks: a minute, for a loaded
  // machine; it returns as soon as they are done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (progress.CurrentValue < 2 * block_bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(GetVirtualDiskOperationProgress(disk.get(), call.overlapped(), &progress),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(progress.OperationStatus, ERROR_IO_PENDING);
  EXPECT_EQ(progress.CurrentValue, 2 * block_bytes);
  EXPECT_EQ(progress.CompletionValue, 4 * block_bytes);
  EXPECT_EQ(WaitForSingleObject(call.event(), 0), WAIT_TIMEOUT);
  DWORD bytes = 0;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetOverlappedResult(disk.get(), call.overlapped(), &bytes, FALSE), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  AsyncCall second;
  EXPECT_EQ(Compact(disk.get(), 0, 1, true, second.overlapped()), ERROR_BUSY);
  EXPECT_EQ(Merge(disk.get(), 1, 0, 1, true, second.overlapped()), ERROR_INVALID_PARAMETER)
      << "a disk without a parent: arguments first";

  // Closing the handle does not wait; the operation stops after the step
  // it waits for, and the files are free once the event is set.
  disk.Close();
  EXPECT_EQ(GetVirtualDiskOperationProgress(disk.get(), call.overlapped(), &progress),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(call.event(), 100), WAIT_TIMEOUT);
  ASSERT_EQ(attach::SetLayoutLock(reader, F_UNLCK), 0);
  close(reader);
  EXPECT_EQ(call.Result(), ERROR_OPERATION_ABORTED);
  Disk reopened;
  EXPECT_EQ(reopened.Open(path, mask, 1), ERROR_SUCCESS);
  reopened.Close();
  EXPECT_EQ(FooterProblems(path), "");
  EXPECT_TRUE(DiskView(path) == view);
  EXPECT_EQ(FileSize(path), before.size()) << "stopped before any block moved";
}

}  // namespace
}  // namespace ktvhd_test
