// Merge and compaction through the service beside real attachments (the
// exports over them: tests/exports/maintenance_exports_test.cc).
// Attachments are machine-wide, so these tests run one at a time and never
// beside the other attaching binaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/utf.h"
#include "ktvhd_platform.h"
#include "attach_test/attach_environment.h"
#include "attach_test/maintenance.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "vhd_test/maintenance_helpers.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/wide_text.h"

namespace ktvhd_test {

using attach_test::kBlock;
using attach_test::kMiB;
using ktvhd_test::Wide;
using vhd_test::BlockOffsets;
using vhd_test::DiskView;
using vhd_test::FileSize;
using vhd_test::MakeChildWithBlockSize;
using vhd_test::MakeDisk;
using vhd_test::OpenForWriting;
using vhd_test::ReadAll;
using vhd_test::WriteThrough;

namespace {

class Disk {
 public:
  DWORD Open(const std::string& path, DWORD mask, ULONG rw_depth) {
    VIRTUAL_STORAGE_TYPE type = {VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
                                 VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
    OPEN_VIRTUAL_DISK_PARAMETERS parameters = {};
    parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.RWDepth = rw_depth;
    std::u16string wide = Wide(path);
    return OpenVirtualDisk(&type, reinterpret_cast<PCWSTR>(wide.c_str()),
                           static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask), OPEN_VIRTUAL_DISK_FLAG_NONE,
                           &parameters, &handle_);
  }
  ~Disk() { Close(); }
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return handle_; }

  // Attaches without permanent lifetime (detached when closed); the device
  // path in *device.
  DWORD Attach(DWORD flags, std::string* device) {
    ATTACH_VIRTUAL_DISK_PARAMETERS parameters = {};
    parameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
    DWORD code = AttachVirtualDisk(handle_, nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(flags),
                                   0, &parameters, nullptr);
    if (code != ERROR_SUCCESS) return code;
    WCHAR path[64] = {};
    ULONG size = sizeof path;
    code = GetVirtualDiskPhysicalPath(handle_, &size, path);
    if (code == ERROR_SUCCESS) base::Utf16ToUtf8(path, device);
    return code;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

#define REQUIRE_ATTACHMENTS()                                 \
  do {                                                        \
    std::string why = attach_test::AttachUnavailableReason(); \
    if (!why.empty()) GTEST_SKIP() << why;                    \
  } while (0)

// Zero and data blocks alternating, so that compaction releases half and
// moves a quarter of them.
std::string MakeHalfZeroDisk(const ScratchDir& dir, uint64_t size) {
  std::string path = dir / "d.vhd";
  MakeDisk(path, size, vhd::DiskType::kDynamic, kBlock);
  auto chain = OpenForWriting(path);
  for (uint64_t at = 0; at < size; at += kBlock) {
    std::vector<uint8_t> data =
        (at / kBlock) % 2 ? Pattern(kBlock, 1, at / 512) : std::vector<uint8_t>(kBlock, 0);
    EXPECT_EQ(chain->Write(at, data.data(), data.size()), vhd::kOk);
  }
  EXPECT_EQ(chain->Close(), vhd::kOk);
  return path;
}

TEST(Attached, CompactionUnderAReadOnlyAttachmentKeepsTheDeviceReadingTheSame) {
  REQUIRE_ATTACHMENTS();
  ScratchDir dir;
  const uint64_t size = 32 * kMiB;
  std::string path = MakeHalfZeroDisk(dir, size);
  const std::vector<uint8_t> view = DiskView(path);
  const uint64_t file_size = FileSize(path);

  Disk disk;
  ASSERT_EQ(disk.Open(path, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO, 1),
            ERROR_SUCCESS);
  std::string device;
  ASSERT_EQ(
      disk.Attach(ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER,
                  &device),
      ERROR_SUCCESS);

  // Reads of the device, uncached, all through the compaction.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, wrong{0};
  std::thread reader([&] {
    const size_t piece = 128 << 10;
    for (uint64_t at = 0; !done || reads < 2; at = (at + piece) % size) {
      std::vector<uint8_t> got;
      if (attach_test::ReadDevice(device, at, piece, &got) != 0 ||
          std::memcmp(got.data(), &view[at], piece) != 0) {
        ++wrong;
      }
      ++reads;
    }
  });
  COMPACT_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  DWORD code = CompactVirtualDisk(disk.get(), COMPACT_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
  done = true;
  reader.join();
  EXPECT_EQ(code, ERROR_SUCCESS);
  EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
  std::vector<uint8_t> after;
  ASSERT_EQ(attach_test::ReadDevice(device, 0, size, &after), 0);
  EXPECT_TRUE(after == view) << "the device after the compaction";
  disk.Close();
  EXPECT_LT(FileSize(path), file_size);
  EXPECT_TRUE(DiskView(path) == view);
}

TEST(Attached, NeitherRunsWhileTheDiskIsAttachedForWriting) {
  REQUIRE_ATTACHMENTS();
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
  MakeChildWithBlockSize(child, base, kBlock);
  WriteThrough(child, 0, std::vector<uint8_t>(kBlock, 0));
  const std::vector<uint8_t> base_file = ReadAll(base);
  Disk disk;
  ASSERT_EQ(disk.Open(child,
                      VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RW |
                          VIRTUAL_DISK_ACCESS_DETACH,
                      2),
            ERROR_SUCCESS);
  std::string device;
  ASSERT_EQ(disk.Attach(ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER, &device), ERROR_SUCCESS);
  MERGE_VIRTUAL_DISK_PARAMETERS merge = {};
  merge.Version = MERGE_VIRTUAL_DISK_VERSION_1;
  merge.Version1.MergeDepth = 1;
  EXPECT_EQ(MergeVirtualDisk(disk.get(), MERGE_VIRTUAL_DISK_FLAG_NONE, &merge, nullptr),
            ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE);
  COMPACT_VIRTUAL_DISK_PARAMETERS compact = {};
  compact.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  EXPECT_EQ(CompactVirtualDisk(disk.get(), COMPACT_VIRTUAL_DISK_FLAG_NONE, &compact, nullptr),
            ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE);
  disk.Close();
  EXPECT_TRUE(ReadAll(base) == base_file) << "nothing merged";
  EXPECT_EQ(BlockOffsets(child)[0] != UINT64_MAX, true) << "nothing released";
}

}  // namespace
}  // namespace ktvhd_test
