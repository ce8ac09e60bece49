// The virtual disk service's attachment calls over the real VHD engine:
// AttachVirtualDisk, DetachVirtualDisk, GetVirtualDiskPhysicalPath and
// GetStorageDependencyInformation, as the library's exports use them.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "attach/attach_client.h"
#include "attach/attachment_record.h"
#include "attach/loop_device.h"
#include "attach/state_dir.h"
#include "base/utf.h"
#include "ktvhd_platform.h"
#include "attach_test/attach_environment.h"
#include "attach_test/vhd_layout.h"
#include "ktvhd_test/wide_text.h"
#include "virtdisk/service_environment.h"

namespace {

using attach_test::PathExists;
using attach_test::Pattern;
using attach_test::ReadDevice;
using attach_test::RunTool;
using attach_test::WaitFor;
using ktvhd_test::Wide;

constexpr uint64_t kMiB = 1 << 20;
constexpr DWORD kAttachReadWrite = 0x00060000;  // ATTACH_RW | DETACH
constexpr DWORD kAttachReadOnly = 0x00050000;   // ATTACH_RO | DETACH
constexpr DWORD kCompaction = 0x00210000;       // METAOPS | ATTACH_RO
constexpr DWORD kDetachOnly = 0x00040000;
constexpr DWORD kGetInfo = 0x00080000;
constexpr DWORD kMetaOps = 0x00200000;
constexpr DWORD kPermanent = ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME;
constexpr DWORD kReadOnly = ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY;
constexpr DWORD kNoDriveLetter = ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER;

std::string Narrow(const WCHAR* text) {
  std::string out;
  base::Utf16ToUtf8(text, &out);
  return out;
}

VIRTUAL_STORAGE_TYPE VhdType() {
  VIRTUAL_STORAGE_TYPE type;
  type.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
  type.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  return type;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

DWORD OpenDisk(const std::string& path, DWORD mask, Handle* handle) {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  OPEN_VIRTUAL_DISK_PARAMETERS parameters;
  memset(&parameters, 0, sizeof(parameters));
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.RWDepth = 1;
  const std::u16string wide = Wide(path);
  return OpenVirtualDisk(&type, wide.c_str(), static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask),
                         OPEN_VIRTUAL_DISK_FLAG_NONE, &parameters, handle->out());
}

DWORD CreateDisk(const std::string& path, uint64_t size, const std::string& parent) {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  CREATE_VIRTUAL_DISK_PARAMETERS parameters;
  memset(&parameters, 0, sizeof(parameters));
  parameters.Version = CREATE_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.MaximumSize = parent.empty() ? size : 0;
  parameters.Version1.SectorSizeInBytes = 512;
  const std::u16string wide = Wide(path);
  const std::u16string wide_parent = Wide(parent);
  parameters.Version1.ParentPath = parent.empty() ? nullptr : wide_parent.c_str();
  Handle handle;
  return CreateVirtualDisk(&type, wide.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                           CREATE_VIRTUAL_DISK_FLAG_NONE, 0, &parameters, nullptr, handle.out());
}

// Open with mask, attach with flags, close: what KTVHD_Attach does.
DWORD AttachAndClose(const std::string& path, DWORD mask, DWORD flags) {
  Handle handle;
  DWORD code = OpenDisk(path, mask, &handle);
  if (code != ERROR_SUCCESS) return code;
  return AttachVirtualDisk(handle.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(flags), 0,
                           nullptr, nullptr);
}

DWORD DetachByPath(const std::string& path) {
  Handle handle;
  DWORD code = OpenDisk(path, kDetachOnly, &handle);
  if (code != ERROR_SUCCESS) return code;
  return DetachVirtualDisk(handle.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0);
}

// "" when the disk is not attached.
std::string PhysicalPathOf(const std::string& path) {
  Handle handle;
  if (OpenDisk(path, kGetInfo, &handle) != ERROR_SUCCESS) return "open failed";
  WCHAR buffer[260] = {};
  ULONG size = sizeof(buffer);
  if (GetVirtualDiskPhysicalPath(handle.get(), &size, buffer) != ERROR_SUCCESS) return "";
  return Narrow(buffer);
}

std::string Sha256(const std::string& path) {
  std::string out;
  RunTool({"sha256sum", path}, "", &out);
  return out.substr(0, 64);
}

class VirtdiskAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = attach_test::AttachUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    virtdisk::UseEnvironment(attach_test::ServiceEnvironmentForRun());
  }
  void TearDown() override {
    for (const std::string& mountpoint : mounts_) umount2(mountpoint.c_str(), MNT_DETACH);
    for (const std::string& disk : disks_) DetachByPath(disk);
    virtdisk::UseEnvironment(nullptr);
  }

  std::string NewDisk(const std::string& name, uint64_t size, const std::string& parent = "") {
    const std::string path = scratch_.Join(name);
    EXPECT_EQ(CreateDisk(path, size, parent), ERROR_SUCCESS) << path;
    disks_.push_back(path);
    return path;
  }

  // A path in the scratch folder that TearDown detaches, for a disk that
  // gets there by a rename.
  std::string NewDiskName(const std::string& name) {
    disks_.push_back(scratch_.Join(name));
    return disks_.back();
  }

  std::string NewMountpoint(const std::string& name) {
    const std::string path = scratch_.Join(name);
    mkdir(path.c_str(), 0700);
    return path;
  }

  // From here on the service keeps its state directories under a root of
  // the test's own (PrivateRootEnvironment), for a test that kills a server
  // and then looks at what it left. Call it before the first disk is opened.
  attach::Environment& UsePrivateStateRoot() {
    private_env_ = std::make_unique<attach_test::PrivateRootEnvironment>(scratch_.Join("state"));
    virtdisk::UseEnvironment(private_env_.get());
    return *private_env_;
  }

  // Mounts and remembers it, so that a failing test still unmounts.
  int Mount(const std::string& device, const std::string& mountpoint, bool read_only) {
    if (mount(device.c_str(), mountpoint.c_str(), "ext4", read_only ? MS_RDONLY : 0, nullptr) !=
        0) {
      return errno;
    }
    mounts_.push_back(mountpoint);
    return 0;
  }

  attach_test::ScratchDir scratch_;
  std::unique_ptr<attach_test::PrivateRootEnvironment> private_env_;
  std::vector<std::string> disks_;
  std::vector<std::string> mounts_;
};

// Files written through a file system on the attached disk.
struct FileContent {
  const char* name;
  size_t size;
  uint32_t seed;
};
const FileContent kBaseFiles[] = {{"small.bin", 1000, 1}, {"large.bin", 5 * kMiB + 17, 2}};
const FileContent kChildFiles[] = {{"child.bin", 3 * kMiB, 3}, {"small.bin", 2000, 4}};

void WriteFiles(const std::string& folder, const FileContent* files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string path = folder + "/" + files[i].name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    std::vector<uint8_t> data = Pattern(files[i].size, files[i].seed);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
}

void ExpectFiles(const std::string& folder, const FileContent* files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string path = folder + "/" + files[i].name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    ASSERT_EQ(static_cast<size_t>(st.st_size), files[i].size) << path;
    EXPECT_EQ(attach_test::ReadFileAt(path, 0, files[i].size),
              Pattern(files[i].size, files[i].seed))
        << path;
  }
}

bool HaveFileSystemTools() {
  return attach_test::HaveTool("sfdisk") && attach_test::HaveTool("partx") &&
         attach_test::HaveTool("mkfs.ext4");
}

TEST_F(VirtdiskAttachTest, Ext4OnADynamicDiskAndOnADifferencingChild) {
  if (!HaveFileSystemTools())
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "needs sfdisk, partx and mkfs.ext4";
  const std::string base = NewDisk("base.vhd", 96 * kMiB);
  const std::string mnt = NewMountpoint("mnt");

  // Base: partition table and file system written through the device.
  ASSERT_EQ(AttachAndClose(base, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  std::string device = PhysicalPathOf(base);
  ASSERT_EQ(device.compare(0, 9, "/dev/loop"), 0) << device;
  ASSERT_EQ(RunTool({"sfdisk", "-q", device}, "label: dos\n,40MiB,83\n,,83\n"), 0);
  // The kernel here parses no tables: a table written while attached shows
  // after partx, as on any Linux loop device (attaching adds them itself).
  ASSERT_EQ(RunTool({"partx", "-u", device}), 0);
  ASSERT_EQ(RunTool({"mkfs.ext4", "-q", "-F", device + "p1"}), 0);
  ASSERT_EQ(Mount(device + "p1", mnt, false), 0);
  WriteFiles(mnt, kBaseFiles, 2);
  ASSERT_EQ(umount(mnt.c_str()), 0);
  ASSERT_EQ(DetachByPath(base), ERROR_SUCCESS);
  EXPECT_EQ(PhysicalPathOf(base), "");

  ASSERT_EQ(AttachAndClose(base, kAttachReadOnly, kPermanent | kReadOnly), ERROR_SUCCESS);
  device = PhysicalPathOf(base);
  ASSERT_TRUE(PathExists(device + "p2")) << "partitions added at attach";
  ASSERT_EQ(Mount(device + "p1", mnt, true), 0);
  ExpectFiles(mnt, kBaseFiles, 2);
  ASSERT_EQ(umount(mnt.c_str()), 0);
  ASSERT_EQ(DetachByPath(base), ERROR_SUCCESS);

  // A differencing child: changes land in the child, the parent stays.
  const std::string parent_hash = Sha256(base);
  const std::string child = NewDisk("child.vhd", 0, base);
  ASSERT_EQ(AttachAndClose(child, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  device = PhysicalPathOf(child);
  ASSERT_EQ(Mount(device + "p1", mnt, false), 0);
  ExpectFiles(mnt, kBaseFiles + 1, 1);
  WriteFiles(mnt, kChildFiles, 2);
  ASSERT_EQ(umount(mnt.c_str()), 0);
  ASSERT_EQ(DetachByPath(child), ERROR_SUCCESS);

  ASSERT_EQ(AttachAndClose(child, kAttachReadOnly, kPermanent | kReadOnly), ERROR_SUCCESS);
  device = PhysicalPathOf(child);
  ASSERT_EQ(Mount(device + "p1", mnt, true), 0);
  ExpectFiles(mnt, kBaseFiles + 1, 1);
  ExpectFiles(mnt, kChildFiles, 2);
  ASSERT_EQ(umount(mnt.c_str()), 0);
  ASSERT_EQ(DetachByPath(child), ERROR_SUCCESS);
  EXPECT_EQ(Sha256(base), parent_hash);

  // The parent still holds its own view.
  ASSERT_EQ(AttachAndClose(base, kAttachReadOnly, kPermanent | kReadOnly), ERROR_SUCCESS);
  ASSERT_EQ(Mount(PhysicalPathOf(base) + "p1", mnt, true), 0);
  ExpectFiles(mnt, kBaseFiles, 2);
  ASSERT_EQ(umount(mnt.c_str()), 0);
  ASSERT_EQ(DetachByPath(base), ERROR_SUCCESS);
}

// Discards on a differencing disk must write zeros: releasing the child's
// block would show the parent's data through it.
TEST_F(VirtdiskAttachTest, DiscardOnADifferencingChildHidesTheParentsData) {
  const std::string base = NewDisk("base.vhd", 16 * kMiB);
  ASSERT_EQ(AttachAndClose(base, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  ASSERT_EQ(attach_test::WriteDevice(PhysicalPathOf(base), 4 * kMiB, Pattern(2 * kMiB, 7)), 0);
  ASSERT_EQ(DetachByPath(base), ERROR_SUCCESS);

  const std::string child = NewDisk("child.vhd", 0, base);
  ASSERT_EQ(AttachAndClose(child, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  const std::string device = PhysicalPathOf(child);
  struct Case {
    const char* name;
    unsigned long request;
    uint64_t offset;
  } cases[] = {{"BLKDISCARD", BLKDISCARD, 4 * kMiB}, {"BLKZEROOUT", BLKZEROOUT, 5 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t range[2] = {c.offset, kMiB};
    EXPECT_EQ(ioctl(fd, c.request, range), 0) << strerror(errno);
    close(fd);
    std::vector<uint8_t> data;
    ASSERT_EQ(ReadDevice(device, c.offset, kMiB, &data), 0);
    EXPECT_EQ(data, std::vector<uint8_t>(kMiB, 0));
  }
  ASSERT_EQ(DetachByPath(child), ERROR_SUCCESS);
  // The parent still has its data.
  ASSERT_EQ(AttachAndClose(base, kAttachReadOnly, kPermanent | kReadOnly), ERROR_SUCCESS);
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadDevice(PhysicalPathOf(base), 4 * kMiB, 2 * kMiB, &data), 0);
  EXPECT_EQ(data, Pattern(2 * kMiB, 7));
}

// The engine's flush (allocations committed, file synced) is what a flush
// of the device runs: writes that allocate blocks and writes in place alike.
TEST_F(VirtdiskAttachTest, DeviceFlushReachesTheImageFile) {
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  if (attach_test::DirtyPages(disk) < 0)
    GTEST_SKIP() << ktvhd_test::kNeedsKernel << "no cachestat(2) before Linux 6.5";
  ASSERT_EQ(AttachAndClose(disk, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  const std::string device = PhysicalPathOf(disk);
  for (const char* kind : {"allocating", "in place"}) {
    SCOPED_TRACE(kind);
    int fd = open(device.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* buffer = nullptr;
    ASSERT_EQ(posix_memalign(&buffer, 4096, kMiB), 0);
    memset(buffer, 0x5A, kMiB);
    ASSERT_EQ(pwrite(fd, buffer, kMiB, 3 * kMiB), static_cast<ssize_t>(kMiB));
    free(buffer);
    EXPECT_GT(attach_test::DirtyPages(disk), 0);
    ASSERT_EQ(fsync(fd), 0);
    EXPECT_EQ(attach_test::DirtyPages(disk), 0);
    close(fd);
  }
}

TEST_F(VirtdiskAttachTest, PermanentAttachmentOutlivesTheAttachingProcess) {
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DWORD code = AttachAndClose(disk, kAttachReadWrite, kPermanent);
    _exit(code == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Online as KTVHD_Online asks: no buffer gives 122 and the size needed.
  Handle info;
  ASSERT_EQ(OpenDisk(disk, kGetInfo, &info), ERROR_SUCCESS);
  ULONG size = 0;
  ASSERT_EQ(GetVirtualDiskPhysicalPath(info.get(), &size, nullptr), ERROR_INSUFFICIENT_BUFFER);
  WCHAR small[4];
  ULONG small_size = sizeof(small);
  EXPECT_EQ(GetVirtualDiskPhysicalPath(info.get(), &small_size, small), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small_size, size);
  std::vector<WCHAR> buffer(size / sizeof(WCHAR));
  ASSERT_EQ(GetVirtualDiskPhysicalPath(info.get(), &size, buffer.data()), ERROR_SUCCESS);
  const std::string device = Narrow(buffer.data());
  EXPECT_EQ(size, (device.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(device.compare(0, 9, "/dev/loop"), 0) << device;
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadDevice(device, 0, 4096, &data), 0);

  // The server holds the attaching handle's image lock on: nothing else may
  // write the disk (merge, compaction and metadata changes open it so).
  Handle writer;
  EXPECT_EQ(OpenDisk(disk, kMetaOps, &writer), ERROR_SHARING_VIOLATION);

  ASSERT_EQ(DetachByPath(disk), ERROR_SUCCESS);
  size = 0;
  EXPECT_EQ(GetVirtualDiskPhysicalPath(info.get(), &size, nullptr), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(DetachByPath(disk), ERROR_NOT_READY);
  EXPECT_EQ(OpenDisk(disk, kMetaOps, &writer), ERROR_SUCCESS);
}

TEST_F(VirtdiskAttachTest, RenamedDiskStaysAttachedUnderItsNewName) {
  const std::string disk = NewDisk("d.vhd", 16 * kMiB);
  ASSERT_EQ(AttachAndClose(disk, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  const std::string device = PhysicalPathOf(disk);
  ASSERT_NE(device, "");
  const std::string moved = NewDiskName("moved.vhd");
  ASSERT_EQ(rename(disk.c_str(), moved.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(moved.c_str(), &st), 0);
  const std::string disk_file = attach::StateDir::ForImage(st.st_dev, st.st_ino).disk_path();

  EXPECT_EQ(PhysicalPathOf(moved), device);
  EXPECT_EQ(AttachAndClose(moved, kAttachReadOnly, kPermanent | kReadOnly),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(DetachByPath(moved), ERROR_SUCCESS);
  EXPECT_EQ(PhysicalPathOf(moved), "");
  EXPECT_NE(attach_test::SysfsAttribute(device.substr(5), "loop/backing_file"), disk_file);
  EXPECT_FALSE(PathExists(disk_file));
}

TEST_F(VirtdiskAttachTest, AttachmentWithoutPermanentLifetimeEndsWithItsHandle) {
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  std::string device;
  {
    Handle handle;
    ASSERT_EQ(OpenDisk(disk, kCompaction, &handle), ERROR_SUCCESS);
    ASSERT_EQ(AttachVirtualDisk(handle.get(), nullptr,
                                static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kReadOnly | kNoDriveLetter),
                                0, nullptr, nullptr),
              ERROR_SUCCESS);
    device = PhysicalPathOf(disk);
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(attach_test::SysfsAttribute(device.substr(5), "ro"), "1");
    // Attached already: a second attach changes nothing.
    EXPECT_EQ(AttachAndClose(disk, kAttachReadOnly, kReadOnly | kPermanent),
              ERROR_SHARING_VIOLATION);
    EXPECT_EQ(PhysicalPathOf(disk), device);
  }
  EXPECT_EQ(PhysicalPathOf(disk), "");
  // Another process may have been given the device's number by now: only a
  // binding to this disk's attachment counts.
  struct stat st;
  ASSERT_EQ(stat(disk.c_str(), &st), 0);
  EXPECT_NE(attach_test::SysfsAttribute(device.substr(5), "loop/backing_file"),
            attach::StateDir::ForImage(st.st_dev, st.st_ino).disk_path());
}

// Attached for writing, the server is the files' one writer: the handle
// that attached them refuses writes of its own while it stays open, and
// what the device wrote is what the file holds after the handle is gone.
TEST_F(VirtdiskAttachTest, HandleAttachedForWritingLeavesTheWritesToTheServer) {
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  const std::vector<uint8_t> content = Pattern(3 * kMiB, 5);
  GET_VIRTUAL_DISK_INFO before = {};
  {
    Handle handle;
    ASSERT_EQ(OpenDisk(disk, kAttachReadWrite | kMetaOps, &handle), ERROR_SUCCESS);
    before.Version = GET_VIRTUAL_DISK_INFO_IDENTIFIER;
    ULONG size = sizeof(before);
    ASSERT_EQ(GetVirtualDiskInformation(handle.get(), &size, &before, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(AttachVirtualDisk(handle.get(), nullptr,
                                static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kNoDriveLetter), 0, nullptr,
                                nullptr),
              ERROR_SUCCESS);
    SET_VIRTUAL_DISK_INFO change = {};
    change.Version = SET_VIRTUAL_DISK_INFO_IDENTIFIER;
    memset(&change.UniqueIdentifier, 0x11, sizeof(change.UniqueIdentifier));
    EXPECT_EQ(SetVirtualDiskInformation(handle.get(), &change), ERROR_ACCESS_DENIED);
    ASSERT_EQ(attach_test::WriteDevice(PhysicalPathOf(disk), kMiB, content), 0);
  }
  ASSERT_EQ(PhysicalPathOf(disk), "");

  Handle info;
  ASSERT_EQ(OpenDisk(disk, kGetInfo, &info), ERROR_SUCCESS);
  GET_VIRTUAL_DISK_INFO after = {};
  after.Version = GET_VIRTUAL_DISK_INFO_IDENTIFIER;
  ULONG size = sizeof(after);
  ASSERT_EQ(GetVirtualDiskInformation(info.get(), &size, &after, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(memcmp(&after.Identifier, &before.Identifier, sizeof(GUID)), 0);
  info.Close();
  ASSERT_EQ(AttachAndClose(disk, kAttachReadOnly, kReadOnly | kPermanent), ERROR_SUCCESS);
  std::vector<uint8_t> data;
  EXPECT_EQ(ReadDevice(PhysicalPathOf(disk), kMiB, content.size(), &data), 0);
  EXPECT_TRUE(data == content);
  EXPECT_EQ(DetachByPath(disk), ERROR_SUCCESS);
}

TEST_F(VirtdiskAttachTest, ArgumentsAndAccessAreChecked) {
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  Handle info;
  ASSERT_EQ(OpenDisk(disk, kGetInfo, &info), ERROR_SUCCESS);
  struct Case {
    const char* name;
    HANDLE handle;
    DWORD flags;
    DWORD expected;
  } cases[] = {
      {"not a handle", reinterpret_cast<HANDLE>(0x7770), kPermanent, ERROR_INVALID_HANDLE},
      {"unknown flag", info.get(), 0x40, ERROR_INVALID_PARAMETER},
      {"no attach access", info.get(), kPermanent, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttachVirtualDisk(c.handle, nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(c.flags),
                                0, nullptr, nullptr),
              c.expected)
        << c.name;
  }
  Handle read_only;
  ASSERT_EQ(OpenDisk(disk, kAttachReadOnly, &read_only), ERROR_SUCCESS);
  EXPECT_EQ(
      AttachVirtualDisk(read_only.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kPermanent),
                        0, nullptr, nullptr),
      ERROR_ACCESS_DENIED)
      << "read-write attach on a read-only handle";
  EXPECT_EQ(DetachVirtualDisk(info.get(), static_cast<DETACH_VIRTUAL_DISK_FLAG>(1), 0),
            ERROR_INVALID_PARAMETER);
  ULONG size = 0;
  EXPECT_EQ(GetVirtualDiskPhysicalPath(info.get(), nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetVirtualDiskPhysicalPath(info.get(), &size, nullptr), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(PhysicalPathOf(disk), "");
}

// STORAGE_DEPENDENCY_INFO of version 2 as KTVHD_IsVHDDevice passes it: 72
// bytes, too small for any strings.
DWORD QueryDependency(const std::string& path, DWORD flags, std::vector<uint8_t>* answer,
                      ULONG* size_used, ULONG size = 72) {
  const std::u16string wide = Wide(path);
  Handle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return GetLastError() | 0x80000000u;
  answer->assign(size, 0);
  auto* info = reinterpret_cast<STORAGE_DEPENDENCY_INFO*>(answer->data());
  info->Version = STORAGE_DEPENDENCY_INFO_VERSION_2;
  return GetStorageDependencyInformation(
      file.get(), static_cast<GET_STORAGE_DEPENDENCY_FLAG>(flags), size, info, size_used);
}

TEST_F(VirtdiskAttachTest, DependencyQueryFindsTheDiskBehindDevicesAndMountedFiles) {
  if (!HaveFileSystemTools())
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "needs sfdisk, partx and mkfs.ext4";
  const std::string base = NewDisk("base.vhd", 48 * kMiB);
  const std::string child = NewDisk("child.vhd", 0, base);
  ASSERT_EQ(AttachAndClose(child, kAttachReadWrite, kPermanent | kNoDriveLetter), ERROR_SUCCESS);
  const std::string device = PhysicalPathOf(child);
  ASSERT_EQ(RunTool({"sfdisk", "-q", device}, "label: dos\n,,83\n"), 0);
  ASSERT_EQ(RunTool({"partx", "-u", device}), 0);
  ASSERT_EQ(RunTool({"mkfs.ext4", "-q", "-F", device + "p1"}), 0);
  const std::string mnt = NewMountpoint("mnt");
  ASSERT_EQ(Mount(device + "p1", mnt, false), 0);
  ASSERT_EQ(mkdir((mnt + "/folder").c_str(), 0700), 0);

  struct Case {
    std::string object;
    DWORD flags;
    std::string volume;
  } cases[] = {
      {device, 3, device},
      {device + "p1", 1, device + "p1"},
      {mnt, 1, device + "p1"},
      {mnt + "/folder", 1, device + "p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    std::vector<uint8_t> answer;
    ULONG needed = 0;
    ASSERT_EQ(QueryDependency(c.object, c.flags, &answer, &needed), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(needed, 72u);
    ULONG used = 0;
    ASSERT_EQ(QueryDependency(c.object, c.flags, &answer, &used, needed), ERROR_SUCCESS);
    EXPECT_EQ(used, needed);
    const auto* info = reinterpret_cast<const STORAGE_DEPENDENCY_INFO*>(answer.data());
    ASSERT_EQ(info->Version, STORAGE_DEPENDENCY_INFO_VERSION_2);
    ASSERT_EQ(info->NumberEntries, 2u) << "the child and its parent";
    const char* begin = reinterpret_cast<const char*>(answer.data());
    const char* strings = begin + 8 + 2 * sizeof(STORAGE_DEPENDENCY_INFO_TYPE_2);
    for (ULONG level = 0; level < 2; ++level) {
      const STORAGE_DEPENDENCY_INFO_TYPE_2& entry = info->Version2Entries[level];
      EXPECT_EQ(entry.AncestorLevel, level);
      EXPECT_EQ(entry.VirtualStorageType.DeviceId, VIRTUAL_STORAGE_TYPE_DEVICE_VHD);
      EXPECT_NE(entry.DependencyTypeFlags & DEPENDENT_DISK_FLAG_PERMANENT_LIFETIME, 0u);
      EXPECT_NE(entry.DependencyTypeFlags & DEPENDENT_DISK_FLAG_NO_DRIVE_LETTER, 0u);
      EXPECT_EQ(entry.DependencyTypeFlags & DEPENDENT_DISK_FLAG_READ_ONLY, 0u);
      for (PWSTR s : {entry.DependencyDeviceName, entry.HostVolumeName, entry.DependentVolumeName,
                      entry.DependentVolumeRelativePath}) {
        const char* at = reinterpret_cast<const char*>(s);
        EXPECT_TRUE(at >= strings && at < begin + used) << "string outside the buffer's tail";
      }
      EXPECT_EQ(Narrow(entry.DependencyDeviceName), device);
      EXPECT_EQ(Narrow(entry.DependentVolumeName), c.volume);
      EXPECT_EQ(Narrow(entry.HostVolumeName) + Narrow(entry.DependentVolumeRelativePath),
                level == 0 ? child : base);
    }
  }

  // Not behind one of our disks: a plain file, and a loop device bound to
  // a plain file.
  const std::string plain = scratch_.Join("plain.img");
  attach_test::MakeSparseFile(plain, 8 * kMiB);
  std::vector<uint8_t> answer;
  ULONG used = 0;
  EXPECT_EQ(QueryDependency(plain, 1, &answer, &used), ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
  EXPECT_EQ(QueryDependency(scratch_.path(), 1, &answer, &used), ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
  std::string loop;
  ASSERT_EQ(RunTool({"losetup", "--find", "--show", plain}, "", &loop), 0);
  loop.erase(loop.find_last_not_of("\n") + 1);
  EXPECT_EQ(QueryDependency(loop, 3, &answer, &used), ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
  int index = 0;
  ASSERT_TRUE(attach::ParseLoopDevicePath(loop, &index)) << loop;
  EXPECT_EQ(attach::UnbindLoopDevice(index, false, std::chrono::seconds(10)), ERROR_SUCCESS);
}

TEST_F(VirtdiskAttachTest, KilledServerFailsIoAndDetachStillCleansUp) {
  // What the dead server leaves must still be there for the detach to
  // clear: out of reach of other processes' sweeps.
  attach::Environment& env = UsePrivateStateRoot();
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  ASSERT_EQ(AttachAndClose(disk, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  const std::string device = PhysicalPathOf(disk);
  dev_t dev;
  ino_t ino;
  ASSERT_TRUE(attach::ImageIdentity(disk, &dev, &ino));
  attach::AttachmentRecord record;
  ASSERT_EQ(attach::FindAttachment(env, dev, ino, &record), ERROR_SUCCESS);
  // Killed on the run's way of serving: with one io_uring per ring queue on
  // the ring's run (where the kernel allows the ring), none on the classic.
  const pid_t server = static_cast<pid_t>(record.server_pid);
  const int rings = attach_test::TestUsesFuseRing() && ktvhd_test::KernelAllowsFuseRing()
                        ? ktvhd_test::FuseRingQueues()
                        : 0;
  // Each queue's thread makes its ring after the server reported ready: on
  // a loaded machine that can take a while.
  EXPECT_TRUE(WaitFor([&] { return ktvhd_test::IoUringInstances(server) == rings; }, 60000))
      << ktvhd_test::IoUringInstances(server) << " io_uring instances, " << rings << " expected";
  ASSERT_EQ(kill(record.server_pid, SIGKILL), 0);
  const attach::StateDir state = attach::StateDir::ForImage(env.state_root(), dev, ino);
  ASSERT_TRUE(WaitFor([&] { return !attach::StateDirIsLive(state); }, 10000));

  auto io = std::async(std::launch::async,
                       [&] { return attach_test::WriteDevice(device, 0, Pattern(4096, 9)); });
  ASSERT_EQ(io.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "I/O hung";
  EXPECT_NE(io.get(), 0);
  EXPECT_EQ(PhysicalPathOf(disk), "");

  EXPECT_EQ(DetachByPath(disk), ERROR_SUCCESS);
  EXPECT_FALSE(PathExists(state.path()));
  // Its image lock went with the server: the disk can be opened for writing.
  Handle writer;
  EXPECT_EQ(OpenDisk(disk, kMetaOps, &writer), ERROR_SUCCESS);
}

// A compaction runs in the host while the disk is attached read-only for
// it, moving blocks under the server. Reads through the device must see
// exactly what they saw before, during the moves and after them.
TEST_F(VirtdiskAttachTest, ReadOnlyAttachmentStaysCoherentWhileBlocksMove) {
  const std::string disk = NewDisk("disk.vhd", 16 * kMiB);
  ASSERT_EQ(AttachAndClose(disk, kAttachReadWrite, kPermanent), ERROR_SUCCESS);
  const std::vector<uint8_t> content = Pattern(8 * kMiB, 11);  // blocks 0-3 of 2 MiB
  ASSERT_EQ(attach_test::WriteDevice(PhysicalPathOf(disk), 0, content), 0);
  ASSERT_EQ(DetachByPath(disk), ERROR_SUCCESS);

  Handle handle;
  ASSERT_EQ(OpenDisk(disk, kCompaction, &handle), ERROR_SUCCESS);
  ASSERT_EQ(AttachVirtualDisk(handle.get(), nullptr,
                              static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kReadOnly | kNoDriveLetter), 0,
                              nullptr, nullptr),
            ERROR_SUCCESS);
  const std::string device = PhysicalPathOf(disk);
  std::vector<uint8_t> before;
  ASSERT_EQ(ReadDevice(device, 0, content.size(), &before), 0);
  ASSERT_EQ(before, content);

  std::atomic<bool> moving{true};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (moving) {
      for (uint64_t block = 0; block < 4; ++block) {
        std::vector<uint8_t> data;
        if (ReadDevice(device, block * 2 * kMiB, 2 * kMiB, &data) != 0 ||
            memcmp(data.data(), content.data() + block * 2 * kMiB, data.size()) != 0) {
          ++mismatches;
        }
        ++reads;
      }
    }
  });
  for (int round = 0; round < 3; ++round) {
    for (uint32_t block = 0; block < 4; ++block) {
      const uint32_t entry = attach_test::BlockTableEntry(disk, block);
      EXPECT_EQ(attach_test::MoveBlockToEnd(disk, block), "");
      EXPECT_NE(attach_test::BlockTableEntry(disk, block), entry);
    }
  }
  moving = false;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0) << "of " << reads.load() << " reads";
  std::vector<uint8_t> after;
  ASSERT_EQ(ReadDevice(device, 0, content.size(), &after), 0);
  EXPECT_EQ(after, content);
  handle.Close();
  EXPECT_EQ(PhysicalPathOf(disk), "");
}

}  // namespace
