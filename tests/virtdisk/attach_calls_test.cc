// The service's attachment calls (AttachVirtualDisk, DetachVirtualDisk,
// GetVirtualDiskPhysicalPath) and what depends on them, over the attachment
// environment double: refusals, lifetimes and the handle's part, without
// root. The real devices are the attach tests' (tests/attach), as root.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "ktvhd_platform.h"
#include "attach_test/environment_double.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/wide_text.h"
#include "virtdisk/service_environment.h"

namespace {

using attach_test::EnvironmentDouble;
using ktvhd_test::Wide;

constexpr DWORD kAttachReadWrite = VIRTUAL_DISK_ACCESS_ATTACH_RW | VIRTUAL_DISK_ACCESS_DETACH;
constexpr DWORD kAttachReadOnly = VIRTUAL_DISK_ACCESS_ATTACH_RO | VIRTUAL_DISK_ACCESS_DETACH;
constexpr DWORD kPermanent = ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME;
constexpr DWORD kReadOnly = ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY;

VIRTUAL_STORAGE_TYPE VhdType() {
  return {VIRTUAL_STORAGE_TYPE_DEVICE_VHD, VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
}

class Handle {
 public:
  Handle() = default;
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

DWORD CreateDisk(const std::string& path, const std::string& parent = "") {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  const std::u16string wide = Wide(path), wide_parent = Wide(parent);
  CREATE_VIRTUAL_DISK_PARAMETERS p = {};
  p.Version = CREATE_VIRTUAL_DISK_VERSION_1;
  p.Version1.MaximumSize = parent.empty() ? 16 << 20 : 0;
  p.Version1.SectorSizeInBytes = 512;
  p.Version1.ParentPath = parent.empty() ? nullptr : wide_parent.c_str();
  Handle handle;
  return CreateVirtualDisk(&type, wide.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                           CREATE_VIRTUAL_DISK_FLAG_NONE, 0, &p, nullptr, handle.out());
}

DWORD OpenDisk(const std::string& path, DWORD mask, Handle* handle, DWORD flags = 0) {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  OPEN_VIRTUAL_DISK_PARAMETERS p = {};
  p.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  p.Version1.RWDepth = 1;
  const std::u16string wide = Wide(path);
  return OpenVirtualDisk(&type, wide.c_str(), static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask),
                         static_cast<OPEN_VIRTUAL_DISK_FLAG>(flags), &p, handle->out());
}

DWORD AttachHandle(const Handle& handle, DWORD flags) {
  return AttachVirtualDisk(handle.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(flags), 0,
                           nullptr, nullptr);
}

// The device path, or "" with the service's code in *code.
std::string PhysicalPath(const Handle& handle, DWORD* code = nullptr) {
  WCHAR buffer[64] = {};
  ULONG size = sizeof(buffer);
  const DWORD result = GetVirtualDiskPhysicalPath(handle.get(), &size, buffer);
  if (code != nullptr) *code = result;
  if (result != ERROR_SUCCESS) return "";
  std::string out;
  base::Utf16ToUtf8(reinterpret_cast<const char16_t*>(buffer), &out);
  return out;
}

class ServiceAttachTest : public ::testing::Test {
 protected:
  ServiceAttachTest() : env_(scratch_.Join("state")) { virtdisk::UseEnvironment(&env_); }
  ~ServiceAttachTest() override { virtdisk::UseEnvironment(nullptr); }

  std::string NewDisk(const std::string& name, const std::string& parent = "") {
    const std::string path = scratch_.Join(name);
    EXPECT_EQ(CreateDisk(path, parent), ERROR_SUCCESS) << path;
    return path;
  }

  ktvhd_test::ScratchDir scratch_;
  EnvironmentDouble env_;
};

TEST_F(ServiceAttachTest, AttachShowsTheDeviceUntilDetached) {
  const std::string disk = NewDisk("disk.vhd");
  Handle handle;
  ASSERT_EQ(OpenDisk(disk, kAttachReadWrite, &handle), ERROR_SUCCESS);
  ASSERT_EQ(AttachHandle(handle, kPermanent), ERROR_SUCCESS);
  EXPECT_EQ(PhysicalPath(handle), "/dev/loop100");
  ASSERT_EQ(env_.launches().size(), 1u);
  EXPECT_FALSE(env_.launches()[0].read_only);
  handle.Close();

  // Permanent: still attached with no handle open; any handle finds it, and
  // no second attachment is made.
  Handle again;
  ASSERT_EQ(OpenDisk(disk, kAttachReadOnly, &again), ERROR_SUCCESS);
  EXPECT_EQ(AttachHandle(again, kReadOnly | kPermanent), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(env_.launches().size(), 1u);
  again.Close();
  Handle info;
  ASSERT_EQ(OpenDisk(disk, VIRTUAL_DISK_ACCESS_GET_INFO | VIRTUAL_DISK_ACCESS_DETACH, &info),
            ERROR_SUCCESS);
  EXPECT_EQ(PhysicalPath(info), "/dev/loop100");
  EXPECT_EQ(DetachVirtualDisk(info.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0), ERROR_SUCCESS);
  DWORD code = 0;
  EXPECT_EQ(PhysicalPath(info, &code), "");
  EXPECT_EQ(code, ERROR_DEV_NOT_EXIST);
  EXPECT_FALSE(env_.Bound("/dev/loop100"));
  EXPECT_EQ(DetachVirtualDisk(info.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0), ERROR_NOT_READY);
}

TEST_F(ServiceAttachTest, AnAttachmentWithoutPermanentLifetimeEndsWithItsHandle) {
  const std::string disk = NewDisk("disk.vhd");
  Handle handle;
  ASSERT_EQ(OpenDisk(disk, kAttachReadOnly, &handle), ERROR_SUCCESS);
  ASSERT_EQ(AttachHandle(handle, kReadOnly), ERROR_SUCCESS);
  EXPECT_TRUE(env_.launches()[0].read_only);
  EXPECT_FALSE(env_.launches()[0].permanent);
  EXPECT_TRUE(env_.Bound("/dev/loop100"));
  handle.Close();
  EXPECT_FALSE(env_.Bound("/dev/loop100"));

  // Detached explicitly first, closing ends nothing else.
  ASSERT_EQ(OpenDisk(disk, kAttachReadOnly, &handle), ERROR_SUCCESS);
  ASSERT_EQ(AttachHandle(handle, kReadOnly), ERROR_SUCCESS);
  ASSERT_EQ(DetachVirtualDisk(handle.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0), ERROR_SUCCESS);
  Handle other;
  ASSERT_EQ(OpenDisk(disk, kAttachReadOnly, &other), ERROR_SUCCESS);
  ASSERT_EQ(AttachHandle(other, kReadOnly | kPermanent), ERROR_SUCCESS);
  const std::string device = PhysicalPath(other);
  handle.Close();
  EXPECT_TRUE(env_.Bound(device));
  EXPECT_EQ(DetachVirtualDisk(other.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0), ERROR_SUCCESS);
}

TEST_F(ServiceAttachTest, RefusalsStartNoServer) {
  const std::string base = NewDisk("base.vhd");
  const std::string child = NewDisk("child.vhd", base);
  Handle info, read_only, no_parents, writable;
  ASSERT_EQ(OpenDisk(base, VIRTUAL_DISK_ACCESS_GET_INFO, &info), ERROR_SUCCESS);
  ASSERT_EQ(OpenDisk(base, kAttachReadOnly, &read_only), ERROR_SUCCESS);
  ASSERT_EQ(OpenDisk(child, kAttachReadOnly, &no_parents, OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS),
            ERROR_SUCCESS);
  ASSERT_EQ(OpenDisk(NewDisk("other.vhd"), kAttachReadWrite, &writable), ERROR_SUCCESS);
  alignas(16) unsigned char overlapped_storage[64] = {};  // never looked into
  auto* overlapped = reinterpret_cast<LPOVERLAPPED>(overlapped_storage);
  ATTACH_VIRTUAL_DISK_PARAMETERS version2 = {};
  version2.Version = static_cast<ATTACH_VIRTUAL_DISK_VERSION>(2);
  struct Case {
    const char* what;
    DWORD code;
  } cases[] = {
      {"not a handle",
       AttachVirtualDisk(reinterpret_cast<HANDLE>(0x7770), nullptr,
                         static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kPermanent), 0, nullptr, nullptr)},
      {"unknown flag", AttachHandle(writable, 0x40)},
      {"provider flags",
       AttachVirtualDisk(writable.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kPermanent),
                         1, nullptr, nullptr)},
      {"unknown parameters version",
       AttachVirtualDisk(writable.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kPermanent),
                         0, &version2, nullptr)},
      {"overlapped",
       AttachVirtualDisk(writable.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(kPermanent),
                         0, nullptr, overlapped)},
      {"no attach access", AttachHandle(info, kPermanent)},
      {"read-write attach of a read-only handle", AttachHandle(read_only, kPermanent)},
      {"differencing disk without its parents", AttachHandle(no_parents, kReadOnly | kPermanent)},
  };
  const DWORD expected[] = {ERROR_INVALID_HANDLE,    ERROR_INVALID_PARAMETER,
                            ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
                            ERROR_NOT_SUPPORTED,     ERROR_ACCESS_DENIED,
                            ERROR_ACCESS_DENIED,     ERROR_INVALID_PARAMETER};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].code, expected[i]) << cases[i].what;
  }
  EXPECT_TRUE(env_.launches().empty());

  env_.privileged = false;
  EXPECT_EQ(AttachHandle(writable, kPermanent), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(DetachVirtualDisk(writable.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0),
            ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(env_.launches().empty());
}

TEST_F(ServiceAttachTest, AFailedStartGivesItsCodeAndTheHandleItsWrites) {
  const std::string disk = NewDisk("disk.vhd");
  Handle handle;
  ASSERT_EQ(OpenDisk(disk, kAttachReadWrite | VIRTUAL_DISK_ACCESS_METAOPS, &handle), ERROR_SUCCESS);
  env_.server = EnvironmentDouble::Server::kReportsError;
  EXPECT_EQ(AttachHandle(handle, kPermanent), 1117u);
  env_.server = EnvironmentDouble::Server::kMissing;
  EXPECT_EQ(AttachHandle(handle, kPermanent), ERROR_NOT_SUPPORTED);
  DWORD code = 0;
  EXPECT_EQ(PhysicalPath(handle, &code), "");
  EXPECT_EQ(code, ERROR_DEV_NOT_EXIST);
  // Not attached, the handle may still change the disk.
  COMPACT_VIRTUAL_DISK_PARAMETERS compact = {};
  compact.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  EXPECT_EQ(CompactVirtualDisk(handle.get(), COMPACT_VIRTUAL_DISK_FLAG_NONE, &compact, nullptr),
            ERROR_SUCCESS);
}

TEST_F(ServiceAttachTest, NoCompactionOrMergeWhileAttachedForWriting) {
  const std::string base = NewDisk("base.vhd");
  const std::string child = NewDisk("child.vhd", base);
  Handle handle;
  VIRTUAL_STORAGE_TYPE type = VhdType();
  OPEN_VIRTUAL_DISK_PARAMETERS p = {};
  p.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  p.Version1.RWDepth = 2;
  const std::u16string wide = Wide(child);
  ASSERT_EQ(OpenVirtualDisk(&type, wide.c_str(),
                            static_cast<VIRTUAL_DISK_ACCESS_MASK>(kAttachReadWrite |
                                                                  VIRTUAL_DISK_ACCESS_METAOPS),
                            OPEN_VIRTUAL_DISK_FLAG_NONE, &p, handle.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(AttachHandle(handle, kPermanent), ERROR_SUCCESS);
  COMPACT_VIRTUAL_DISK_PARAMETERS compact = {};
  compact.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  EXPECT_EQ(CompactVirtualDisk(handle.get(), COMPACT_VIRTUAL_DISK_FLAG_NONE, &compact, nullptr),
            ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE);
  MERGE_VIRTUAL_DISK_PARAMETERS merge = {};
  merge.Version = MERGE_VIRTUAL_DISK_VERSION_1;
  merge.Version1.MergeDepth = 1;
  EXPECT_EQ(MergeVirtualDisk(handle.get(), MERGE_VIRTUAL_DISK_FLAG_NONE, &merge, nullptr),
            ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE);
  ASSERT_EQ(DetachVirtualDisk(handle.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0), ERROR_SUCCESS);
}

TEST_F(ServiceAttachTest, NewDisksTakeTheirTimeStampFromTheEnvironmentsClock) {
  // 2026-01-01 00:00:00 UTC; the footer counts seconds from 2000-01-01.
  env_.clock_env.now = 1767225600;
  const std::string disk = NewDisk("disk.vhd");
  uint8_t footer[512];
  const int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, footer, sizeof(footer), 0), 512);
  close(fd);
  const uint32_t stamp = (uint32_t{footer[24]} << 24) | (uint32_t{footer[25]} << 16) |
                         (uint32_t{footer[26]} << 8) | footer[27];
  EXPECT_EQ(stamp, 1767225600u - 946684800u);
}

}  // namespace
