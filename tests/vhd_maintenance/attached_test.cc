// Merge and compaction beside real attachments, and through the library's
// exports (KTVHD_Compact attaches the disk read-only while it compacts).
// Attachments are machine-wide, so these tests run one at a time and never
// beside the other attaching binaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/utf.h"
#include "ktvhd.h"
#include "ktvhd_platform.h"
#include "support/attach_environment.h"
#include "support/engine_helpers.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/maintenance_helpers.h"
#include "support/scratch_dir.h"

namespace ktvhd_test {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 512u << 10;

std::u16string Wide(const std::string& text) {
  std::u16string wide;
  base::Utf8ToUtf16(text, &wide);
  return wide;
}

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

#define REQUIRE_ATTACHMENTS()                                   \
  do {                                                          \
    std::string why = attach_test::AttachUnavailableReason(); \
    if (!why.empty()) GTEST_SKIP() << why;                      \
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

// What one export call printed on standard output.
class StandardOutput {
 public:
  StandardOutput() {
    fflush(stdout);
    saved_ = dup(1);
    file_ = tmpfile();
    dup2(fileno(file_), 1);
  }
  std::string Finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string text;
    rewind(file_);
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, n);
    fclose(file_);
    return text;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

TEST(Exports, MergeAndCompactWorkThroughTheLibrary) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  MakeDisk(base, 8 * kMiB, vhd::DiskType::kDynamic, kBlock);
  WriteThrough(base, 0, Pattern(2 * kMiB, 1));
  MakeChildWithBlockSize(child, base, kBlock);
  WriteThrough(child, kMiB, Pattern(2 * kMiB, 2, 2048));
  WriteThrough(child, 5 * kMiB, std::vector<uint8_t>(kBlock, 0));
  std::vector<uint8_t> child_view = DiskView(child);

  StandardOutput merge_output;
  EXPECT_EQ(KTVHD_Merge(Wide(child).c_str(), 1), 1);
  EXPECT_EQ(merge_output.Finish(), "");
  EXPECT_TRUE(DiskView(base) == child_view);

  const uint64_t size = FileSize(base);
  StandardOutput compact_output;
  EXPECT_EQ(KTVHD_Compact(Wide(base).c_str()), 1);
  std::string printed = compact_output.Finish();
  if (attach_test::AttachUnavailableReason().empty()) {
    EXPECT_EQ(printed, "") << "attached read-only for the compaction";
  } else {
    EXPECT_NE(printed.find("[KT-VHD]AttachVirtualDisk(" + base + ") error("), std::string::npos)
        << printed;
  }
  EXPECT_EQ(FileSize(base), size - (512 + kBlock)) << "the zero block merged in is gone";
  EXPECT_TRUE(DiskView(base) == child_view);
}

TEST(Exports, FailuresAreReportedWithTheServiceCode) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd", fixed = dir / "fixed.vhd";
  MakeDisk(base, 4 * kMiB);
  MakeChild(child, base);
  MakeDisk(fixed, 4 * kMiB, vhd::DiskType::kFixed);

  StandardOutput merge_output;
  EXPECT_EQ(KTVHD_Merge(Wide(child).c_str(), 2), 0);
  EXPECT_NE(merge_output.Finish().find("[KT-VHD]MergeVirtualDisk(" + child + ") error(87)"),
            std::string::npos);

  std::vector<uint8_t> before = ReadAll(fixed);
  StandardOutput compact_output;
  EXPECT_EQ(KTVHD_Compact(Wide(fixed).c_str()), 0);
  EXPECT_NE(compact_output.Finish().find("[KT-VHD]CompactVirtualDisk(" + fixed + ") error(" +
                                         std::to_string(ERROR_VHD_INVALID_TYPE) + ")"),
            std::string::npos);
  EXPECT_TRUE(ReadAll(fixed) == before);
}

}  // namespace
}  // namespace ktvhd_test
