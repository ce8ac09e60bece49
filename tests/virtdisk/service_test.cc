// The service calls as the library makes them: records, argument checks,
// error numbers, handles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/handle_table.h"
#include "base/utf.h"
#include "ktvhd_platform.h"
#include "vhd_test/files.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/wide_text.h"
#include "vhd_test/tools.h"

namespace {

using ktvhd_test::ScratchDir;
using ktvhd_test::Wide;

VIRTUAL_STORAGE_TYPE VhdType() {
  return {VIRTUAL_STORAGE_TYPE_DEVICE_VHD, VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
}

struct DiskHandle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~DiskHandle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

DWORD Create(const std::string& path, ULONGLONG size, const std::string* parent, HANDLE* out,
             GUID id = GUID{}, DWORD flags = 0) {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  std::u16string wide = Wide(path), wide_parent = parent ? Wide(*parent) : u"";
  CREATE_VIRTUAL_DISK_PARAMETERS p = {};
  p.Version = CREATE_VIRTUAL_DISK_VERSION_1;
  p.Version1.UniqueId = id;
  p.Version1.MaximumSize = size;
  p.Version1.SectorSizeInBytes = 512;
  p.Version1.ParentPath = parent ? wide_parent.c_str() : nullptr;
  return CreateVirtualDisk(&type, wide.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                           CREATE_VIRTUAL_DISK_FLAG(flags), 0, &p, nullptr, out);
}

void MakeDisk(const std::string& path, ULONGLONG size, const std::string* parent = nullptr) {
  DiskHandle h;
  ASSERT_EQ(Create(path, size, parent, &h.value), 0u) << path;
}

DWORD Open(const std::string& path, DWORD mask, DWORD flags, ULONG depth, HANDLE* out) {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  std::u16string wide = Wide(path);
  OPEN_VIRTUAL_DISK_PARAMETERS p = {};
  p.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  p.Version1.RWDepth = depth;
  return OpenVirtualDisk(&type, wide.c_str(), VIRTUAL_DISK_ACCESS_MASK(mask),
                         OPEN_VIRTUAL_DISK_FLAG(flags), &p, out);
}

// A fixed-size query into the 32-byte record.
DWORD Query(HANDLE h, GET_VIRTUAL_DISK_INFO_VERSION version, GET_VIRTUAL_DISK_INFO* info,
            ULONG* size_used = nullptr) {
  std::memset(info, 0xCC, sizeof *info);
  info->Version = version;
  ULONG size = sizeof *info;
  return GetVirtualDiskInformation(h, &size, info, size_used);
}

// The parent location answer: flag and the list of texts.
DWORD ParentLocation(HANDLE h, BOOL* resolved, std::vector<std::u16string>* texts) {
  GET_VIRTUAL_DISK_INFO probe = {};
  probe.Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
  ULONG size = sizeof probe;
  DWORD status = GetVirtualDiskInformation(h, &size, &probe, nullptr);
  if (status != ERROR_INSUFFICIENT_BUFFER && status != 0) return status;
  std::vector<uint8_t> buffer(size, 0xCC);
  auto* info = reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(buffer.data());
  info->Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
  ULONG used = 0;
  status = GetVirtualDiskInformation(h, &size, info, &used);
  if (status != 0) return status;
  EXPECT_EQ(used, size);
  *resolved = info->ParentLocation.ParentResolved;
  texts->clear();
  const WCHAR* p = info->ParentLocation.ParentLocationBuffer;
  const WCHAR* end = reinterpret_cast<const WCHAR*>(buffer.data() + size);
  while (p < end) {
    std::u16string s(p);
    texts->push_back(s);
    p += s.size() + 1;
    if (s.empty()) break;
  }
  EXPECT_EQ(p, end) << "answer fills exactly the size given";
  return 0;
}

TEST(ServiceRecords, LayoutsAreTheWindowsX64Ones) {
  EXPECT_EQ(sizeof(VIRTUAL_STORAGE_TYPE), 20u);
  EXPECT_EQ(sizeof(OPEN_VIRTUAL_DISK_PARAMETERS), 8u);
  EXPECT_EQ(offsetof(OPEN_VIRTUAL_DISK_PARAMETERS, Version1.RWDepth), 4u);
  EXPECT_EQ(sizeof(CREATE_VIRTUAL_DISK_PARAMETERS), 56u);
  EXPECT_EQ(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.UniqueId), 8u);
  EXPECT_EQ(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.MaximumSize), 24u);
  EXPECT_EQ(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.ParentPath), 40u);
  EXPECT_EQ(sizeof(GET_VIRTUAL_DISK_INFO), 32u);
  EXPECT_EQ(offsetof(GET_VIRTUAL_DISK_INFO, Size.VirtualSize), 8u);
  EXPECT_EQ(offsetof(GET_VIRTUAL_DISK_INFO, Size.SectorSize), 28u);
  EXPECT_EQ(offsetof(GET_VIRTUAL_DISK_INFO, ParentLocation.ParentLocationBuffer), 12u);
  EXPECT_EQ(offsetof(GET_VIRTUAL_DISK_INFO, VirtualStorageType.VendorId), 12u);
  EXPECT_EQ(sizeof(SET_VIRTUAL_DISK_INFO), 24u);
  EXPECT_EQ(offsetof(SET_VIRTUAL_DISK_INFO, ParentFilePath), 8u);
  EXPECT_EQ(sizeof(VIRTUAL_DISK_PROGRESS), 24u);
  EXPECT_EQ(offsetof(VIRTUAL_DISK_PROGRESS, CurrentValue), 8u);
  EXPECT_EQ(offsetof(VIRTUAL_DISK_PROGRESS, CompletionValue), 16u);
  EXPECT_EQ(sizeof(OVERLAPPED), 32u);
  EXPECT_EQ(offsetof(OVERLAPPED, Offset), 16u);
  EXPECT_EQ(offsetof(OVERLAPPED, OffsetHigh), 20u);
  EXPECT_EQ(offsetof(OVERLAPPED, hEvent), 24u);
  const GUID& ms = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  EXPECT_EQ(ms.Data1, 0xEC984AECu);
  EXPECT_EQ(ms.Data4[7], 0x5B);
}

TEST(OpenVirtualDisk, RefusesBadArguments) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  MakeDisk(path, 4ull << 20);
  std::u16string wide = Wide(path);
  VIRTUAL_STORAGE_TYPE vhd = VhdType(), iso = {VIRTUAL_STORAGE_TYPE_DEVICE_ISO,
                                               VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
  VIRTUAL_STORAGE_TYPE unknown = {VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN, GUID{}};
  OPEN_VIRTUAL_DISK_PARAMETERS v1 = {}, v2 = {};
  v1.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  v1.Version1.RWDepth = 1;
  v2.Version = OPEN_VIRTUAL_DISK_VERSION(2);
  HANDLE h = nullptr;
  struct Case {
    const char* what;
    VIRTUAL_STORAGE_TYPE* type;
    const WCHAR* path;
    DWORD mask, flags;
    OPEN_VIRTUAL_DISK_PARAMETERS* params;
    HANDLE* out;
    DWORD expected;
  } cases[] = {
      {"no type", nullptr, wide.c_str(), 0x80000, 0, &v1, &h, ERROR_INVALID_PARAMETER},
      {"no path", &vhd, nullptr, 0x80000, 0, &v1, &h, ERROR_INVALID_PARAMETER},
      {"no handle out", &vhd, wide.c_str(), 0x80000, 0, &v1, nullptr, ERROR_INVALID_PARAMETER},
      {"mask outside ALL", &vhd, wide.c_str(), 0x00400000, 0, &v1, &h, ERROR_INVALID_PARAMETER},
      {"unknown flag", &vhd, wide.c_str(), 0x80000, 0x4, &v1, &h, ERROR_INVALID_PARAMETER},
      {"version 2 record", &vhd, wide.c_str(), 0x80000, 0, &v2, &h, ERROR_INVALID_PARAMETER},
      {"ISO device", &iso, wide.c_str(), 0x80000, 0, &v1, &h, ERROR_VIRTDISK_PROVIDER_NOT_FOUND},
      {"blank file", &vhd, wide.c_str(), 0x80000, 2, &v1, &h, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    h = nullptr;
    EXPECT_EQ(OpenVirtualDisk(c.type, c.path, VIRTUAL_DISK_ACCESS_MASK(c.mask),
                              OPEN_VIRTUAL_DISK_FLAG(c.flags), c.params, c.out),
              c.expected)
        << c.what;
    if (c.out) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    }
  }
  // Unknown device and vendor: the extension decides.
  DiskHandle by_extension;
  EXPECT_EQ(OpenVirtualDisk(&unknown, wide.c_str(), VIRTUAL_DISK_ACCESS_GET_INFO,
                            OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, &by_extension.value),
            0u);
  std::string other = dir / "d.img";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  std::u16string wide_other = Wide(other);
  EXPECT_EQ(OpenVirtualDisk(&unknown, wide_other.c_str(), VIRTUAL_DISK_ACCESS_GET_INFO,
                            OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, &h),
            ERROR_VIRTDISK_PROVIDER_NOT_FOUND);
}

TEST(OpenVirtualDisk, FileProblemsHaveThePlatformsCodes) {
  ScratchDir dir;
  vhd_test::WriteAll(dir / "text.vhd", std::vector<uint8_t>(4096, 'x'));
  struct Case {
    std::string path;
    DWORD expected;
  } cases[] = {
      {dir / "missing.vhd", ERROR_FILE_NOT_FOUND},
      {dir / "no/folder.vhd", ERROR_PATH_NOT_FOUND},
      {dir / "text.vhd", ERROR_VHD_DRIVE_FOOTER_MISSING},
      {dir.path(), ERROR_ACCESS_DENIED},  // a folder
  };
  for (const Case& c : cases) {
    HANDLE h = nullptr;
    EXPECT_EQ(Open(c.path, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &h), c.expected) << c.path;
  }
  const WCHAR lone_surrogate[] = {u'/', 0xD800, u'.', u'v', u'h', u'd', 0};
  VIRTUAL_STORAGE_TYPE vhd = VhdType();
  HANDLE h = nullptr;
  EXPECT_EQ(OpenVirtualDisk(&vhd, lone_surrogate, VIRTUAL_DISK_ACCESS_GET_INFO,
                            OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, &h),
            ERROR_INVALID_NAME);
}

TEST(CreateVirtualDisk, RefusesBadParameters) {
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  MakeDisk(base, 4ull << 20);
  std::u16string path = Wide(dir / "new.vhd"), parent = Wide(base), source = Wide(base);
  VIRTUAL_STORAGE_TYPE vhd = VhdType();
  auto params = [](auto edit) {
    CREATE_VIRTUAL_DISK_PARAMETERS p = {};
    p.Version = CREATE_VIRTUAL_DISK_VERSION_1;
    p.Version1.MaximumSize = 8ull << 20;
    p.Version1.SectorSizeInBytes = 512;
    edit(p);
    return p;
  };
  using P = CREATE_VIRTUAL_DISK_PARAMETERS;
  struct Case {
    const char* what;
    P p;
    DWORD flags, provider_flags, expected;
  } cases[] = {
      {"version 2", params([](P& p) { p.Version = CREATE_VIRTUAL_DISK_VERSION(2); }), 0, 0,
       ERROR_INVALID_PARAMETER},
      {"size 0", params([](P& p) { p.Version1.MaximumSize = 0; }), 0, 0, ERROR_INVALID_PARAMETER},
      {"size below 3 MiB", params([](P& p) { p.Version1.MaximumSize = 3ull << 19; }), 0, 0,
       ERROR_INVALID_PARAMETER},
      {"size unaligned", params([](P& p) { p.Version1.MaximumSize += 1; }), 0, 0,
       ERROR_INVALID_PARAMETER},
      {"size above 2040 GiB", params([](P& p) { p.Version1.MaximumSize = 2041ull << 30; }), 0, 0,
       ERROR_VHD_INVALID_SIZE},
      {"block size 1 MiB", params([](P& p) { p.Version1.BlockSizeInBytes = 1u << 20; }), 0, 0,
       ERROR_INVALID_PARAMETER},
      {"sector size 4096", params([](P& p) { p.Version1.SectorSizeInBytes = 4096; }), 0, 0,
       ERROR_INVALID_PARAMETER},
      {"unknown flag", params([](P&) {}), 2, 0, ERROR_INVALID_PARAMETER},
      {"provider flags", params([](P&) {}), 0, 1, ERROR_INVALID_PARAMETER},
      {"parent with a size", params([&](P& p) { p.Version1.ParentPath = parent.c_str(); }), 0, 0,
       ERROR_INVALID_PARAMETER},
      {"parent and source", params([&](P& p) {
         p.Version1.MaximumSize = 0;
         p.Version1.ParentPath = parent.c_str();
         p.Version1.SourcePath = source.c_str();
       }),
       0, 0, ERROR_INVALID_PARAMETER},
      {"source disk", params([&](P& p) { p.Version1.SourcePath = source.c_str(); }), 0, 0,
       ERROR_NOT_SUPPORTED},
  };
  for (Case& c : cases) {
    HANDLE h = nullptr;
    EXPECT_EQ(
        CreateVirtualDisk(&vhd, path.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                          CREATE_VIRTUAL_DISK_FLAG(c.flags), c.provider_flags, &c.p, nullptr, &h),
        c.expected)
        << c.what;
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_FALSE(vhd_test::FileExists(dir / "new.vhd")) << c.what;
  }
  HANDLE h = nullptr;
  P good = params([](P&) {});
  EXPECT_EQ(CreateVirtualDisk(&vhd, path.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                              CREATE_VIRTUAL_DISK_FLAG_NONE, 0, nullptr, nullptr, &h),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateVirtualDisk(&vhd, path.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                              CREATE_VIRTUAL_DISK_FLAG_NONE, 0, &good, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST(CreateVirtualDisk, MakesTheDisksTheLibraryAsksFor) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd", fixed = dir / "fixed.vhd";
  {
    // KTVHD_Create's record: identifier zero, size in MB, default block.
    DiskHandle h;
    ASSERT_EQ(Create(base, 20ull << 20, nullptr, &h.value), 0u);
    GET_VIRTUAL_DISK_INFO info;
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_SIZE, &info), 0u);
    EXPECT_EQ(info.Size.VirtualSize, 20ull << 20);
    EXPECT_EQ(info.Size.BlockSize, 2u << 20);
    EXPECT_EQ(info.Size.SectorSize, 512u);
    EXPECT_EQ(info.Size.PhysicalSize, vhd_test::FileSize(base));
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE, &info), 0u);
    EXPECT_EQ(info.ProviderSubtype, 3u);
  }
  {
    DiskHandle h;
    ASSERT_EQ(Create(child, 0, &base, &h.value), 0u);
    GET_VIRTUAL_DISK_INFO info;
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_SIZE, &info), 0u);
    EXPECT_EQ(info.Size.VirtualSize, 20ull << 20) << "the parent's size";
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE, &info), 0u);
    EXPECT_EQ(info.ProviderSubtype, 4u);
  }
  {
    DiskHandle h;
    ASSERT_EQ(Create(fixed, 4ull << 20, nullptr, &h.value, GUID{},
                     CREATE_VIRTUAL_DISK_FLAG_FULL_PHYSICAL_ALLOCATION),
              0u);
    GET_VIRTUAL_DISK_INFO info;
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE, &info), 0u);
    EXPECT_EQ(info.ProviderSubtype, 2u);
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_SIZE, &info), 0u);
    EXPECT_EQ(info.Size.BlockSize, 0u);
  }
  HANDLE h = nullptr;
  std::vector<uint8_t> before = vhd_test::ReadAll(base);
  EXPECT_EQ(Create(base, 20ull << 20, nullptr, &h), ERROR_FILE_EXISTS);
  EXPECT_TRUE(vhd_test::ReadAll(base) == before);
  std::string missing = dir / "missing.vhd";
  EXPECT_EQ(Create(dir / "orphan.vhd", 0, &missing, &h), ERROR_FILE_NOT_FOUND);
}

TEST(CreateVirtualDisk, TheIdentifierRecordMapsToTheBytesOnDisk) {
  ScratchDir dir;
  std::string path = dir / "d.vhd";
  const GUID id = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  {
    DiskHandle h;
    ASSERT_EQ(Create(path, 4ull << 20, nullptr, &h.value, id), 0u);
    GET_VIRTUAL_DISK_INFO info;
    ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_IDENTIFIER, &info), 0u);
    EXPECT_EQ(std::memcmp(&info.Identifier, &id, sizeof id), 0);
  }
  std::vector<uint8_t> file = vhd_test::ReadAll(path);
  const uint8_t expected[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  EXPECT_EQ(std::memcmp(file.data() + 68, expected, 16), 0) << "offset-0 copy";
  EXPECT_EQ(std::memcmp(file.data() + file.size() - 512 + 68, expected, 16), 0);
}

class Information : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "base.vhd";
    child_ = dir_ / "child.vhd";
    MakeDisk(base_, 8ull << 20);
    MakeDisk(child_, 0, &base_);
  }
  ScratchDir dir_;
  std::string base_, child_;
};

TEST_F(Information, EveryVersionOnABaseAndAChild) {
  DiskHandle base, child;
  ASSERT_EQ(Open(base_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &base.value), 0u);
  ASSERT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &child.value), 0u);
  GET_VIRTUAL_DISK_INFO b, c;
  ULONG used = 0;
  ASSERT_EQ(Query(base.value, GET_VIRTUAL_DISK_INFO_IDENTIFIER, &b, &used), 0u);
  EXPECT_EQ(used, 24u);
  ASSERT_EQ(Query(child.value, GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER, &c), 0u);
  EXPECT_EQ(std::memcmp(&b.Identifier, &c.ParentIdentifier, sizeof(GUID)), 0);
  ASSERT_EQ(Query(child.value, GET_VIRTUAL_DISK_INFO_IDENTIFIER, &c), 0u);
  EXPECT_NE(std::memcmp(&b.Identifier, &c.Identifier, sizeof(GUID)), 0);

  ASSERT_EQ(Query(child.value, GET_VIRTUAL_DISK_INFO_PARENT_TIMESTAMP, &c), 0u);
  struct stat st;
  ASSERT_EQ(stat(base_.c_str(), &st), 0);
  EXPECT_EQ(c.ParentTimestamp, ULONG(st.st_mtime - 946684800));
  ASSERT_EQ(Query(child.value, GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE, &c), 0u);
  EXPECT_EQ(c.VirtualStorageType.DeviceId, ULONG(VIRTUAL_STORAGE_TYPE_DEVICE_VHD));
  EXPECT_EQ(std::memcmp(&c.VirtualStorageType.VendorId, &VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT,
                        sizeof(GUID)),
            0);

  // A base disk has no parent to describe.
  for (auto version :
       {GET_VIRTUAL_DISK_INFO_PARENT_LOCATION, GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER,
        GET_VIRTUAL_DISK_INFO_PARENT_TIMESTAMP}) {
    EXPECT_EQ(Query(base.value, version, &b), ERROR_VHD_INVALID_TYPE) << version;
  }
  EXPECT_EQ(Query(base.value, GET_VIRTUAL_DISK_INFO_UNSPECIFIED, &b), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Query(base.value, GET_VIRTUAL_DISK_INFO_VERSION(8), &b), ERROR_INVALID_PARAMETER);
}

TEST_F(Information, SmallRecordsGetTheSizeNeeded) {
  DiskHandle child;
  ASSERT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &child.value), 0u);
  struct Case {
    GET_VIRTUAL_DISK_INFO_VERSION version;
    ULONG needed;
  } cases[] = {{GET_VIRTUAL_DISK_INFO_SIZE, 32},
               {GET_VIRTUAL_DISK_INFO_IDENTIFIER, 24},
               {GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER, 24},
               {GET_VIRTUAL_DISK_INFO_PARENT_TIMESTAMP, 12},
               {GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE, 28},
               {GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE, 12},
               {GET_VIRTUAL_DISK_INFO_PARENT_LOCATION, ULONG(12 + 2 * (Wide(base_).size() + 1))}};
  for (const Case& c : cases) {
    GET_VIRTUAL_DISK_INFO info = {};
    info.Version = c.version;
    ULONG size = 8;
    EXPECT_EQ(GetVirtualDiskInformation(child.value, &size, &info, nullptr),
              ERROR_INSUFFICIENT_BUFFER)
        << c.version;
    EXPECT_EQ(size, c.needed) << c.version;
  }
  GET_VIRTUAL_DISK_INFO info = {};
  info.Version = GET_VIRTUAL_DISK_INFO_SIZE;
  ULONG size = sizeof info;
  EXPECT_EQ(GetVirtualDiskInformation(child.value, nullptr, &info, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetVirtualDiskInformation(child.value, &size, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetVirtualDiskInformation(reinterpret_cast<HANDLE>(0x12345), &size, &info, nullptr),
            ERROR_INVALID_HANDLE);
}

TEST_F(Information, ParentLocationResolvedOrAsRecorded) {
  std::vector<std::u16string> texts;
  BOOL resolved = 2;
  {
    DiskHandle h;
    ASSERT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &h.value), 0u);
    ASSERT_EQ(ParentLocation(h.value, &resolved, &texts), 0u);
    EXPECT_EQ(resolved, TRUE);
    EXPECT_EQ(texts, (std::vector<std::u16string>{Wide(base_)}));
  }
  {
    // As KTVHD_GetParentPath opens it: without parents; the first entry
    // is the relative locator, taken against the child's folder.
    ASSERT_EQ(unlink(base_.c_str()), 0);
    DiskHandle h;
    ASSERT_EQ(
        Open(child_, VIRTUAL_DISK_ACCESS_GET_INFO, OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS, 1, &h.value),
        0u);
    ASSERT_EQ(ParentLocation(h.value, &resolved, &texts), 0u);
    EXPECT_EQ(resolved, FALSE);
    EXPECT_EQ(texts, (std::vector<std::u16string>{Wide(base_), u""}));
  }
}

TEST_F(Information, SetIdentifierAndParent) {
  DiskHandle h;
  ASSERT_EQ(
      Open(child_, VIRTUAL_DISK_ACCESS_METAOPS, OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS, 1, &h.value),
      0u);
  SET_VIRTUAL_DISK_INFO set = {};
  set.Version = SET_VIRTUAL_DISK_INFO_IDENTIFIER;
  set.UniqueIdentifier = {
      0xA1B2C3D4, 0xE5F6, 0x4789, {0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1}};
  ASSERT_EQ(SetVirtualDiskInformation(h.value, &set), 0u);
  GET_VIRTUAL_DISK_INFO info;
  ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_IDENTIFIER, &info), 0u);
  EXPECT_EQ(std::memcmp(&info.Identifier, &set.UniqueIdentifier, sizeof(GUID)), 0);

  std::string other = dir_ / "other.vhd";
  MakeDisk(other, 8ull << 20);
  std::u16string wide_other = Wide(other), wide_base = Wide(base_);
  set = {};
  set.Version = SET_VIRTUAL_DISK_INFO_PARENT_PATH;
  set.ParentFilePath = wide_other.c_str();
  EXPECT_EQ(SetVirtualDiskInformation(h.value, &set), ERROR_VHD_CHILD_PARENT_ID_MISMATCH);
  set.ParentFilePath = wide_base.c_str();
  EXPECT_EQ(SetVirtualDiskInformation(h.value, &set), 0u);
  set.ParentFilePath = nullptr;
  EXPECT_EQ(SetVirtualDiskInformation(h.value, &set), ERROR_INVALID_PARAMETER);
  set.Version = SET_VIRTUAL_DISK_INFO_VERSION(3);
  EXPECT_EQ(SetVirtualDiskInformation(h.value, &set), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetVirtualDiskInformation(h.value, nullptr), ERROR_INVALID_PARAMETER);

  DiskHandle info_only;
  ASSERT_EQ(Open(base_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &info_only.value), 0u);
  set.Version = SET_VIRTUAL_DISK_INFO_IDENTIFIER;
  EXPECT_EQ(SetVirtualDiskInformation(info_only.value, &set), ERROR_ACCESS_DENIED);
}

TEST_F(Information, HandlesHoldLocksUntilClosed) {
  size_t live = base::LiveHandleCount();
  HANDLE writer = nullptr, second = nullptr, detach = nullptr, info = nullptr;
  ASSERT_EQ(Open(child_, 0x00060000, 0, 1, &writer), 0u);  // attach read-write + detach
  EXPECT_EQ(Open(child_, 0x00050000, 0, 1, &second), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open(base_, VIRTUAL_DISK_ACCESS_METAOPS, 0, 1, &second), ERROR_SHARING_VIOLATION)
      << "the parent is read through the child";
  // Detach and information opens take no lock.
  EXPECT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_DETACH, 0, 1, &detach), 0u);
  EXPECT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &info), 0u);
  EXPECT_EQ(base::LiveHandleCount(), live + 3);
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_FALSE(CloseHandle(writer));
  EXPECT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_METAOPS, 0, 2, &second), 0u)
      << "closing released the locks; depth 2 writes the parent too";
  EXPECT_EQ(Open(base_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &writer), 0u);
  for (HANDLE h : {second, detach, info, writer}) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(base::LiveHandleCount(), live);
}

TEST_F(Information, IdentifierTextMatchesVhdiinfo) {
  if (!ktvhd_test::HaveTool("vhdiinfo"))
    GTEST_SKIP() << ktvhd_test::kNeedsTool << "vhdiinfo is not installed (libvhdi-utils)";
  DiskHandle h;
  ASSERT_EQ(Open(child_, VIRTUAL_DISK_ACCESS_GET_INFO, 0, 1, &h.value), 0u);
  auto text = [](const GUID& g) {
    RPC_WSTR s = nullptr;
    EXPECT_EQ(UuidToStringW(&g, &s), RPC_S_OK);
    std::string utf8;
    EXPECT_TRUE(base::Utf16ToUtf8(reinterpret_cast<const WCHAR*>(s), &utf8));
    RpcStringFreeW(&s);
    for (char& c : utf8) c = char(tolower(c));
    return utf8;
  };
  GET_VIRTUAL_DISK_INFO id, parent;
  ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_IDENTIFIER, &id), 0u);
  ASSERT_EQ(Query(h.value, GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER, &parent), 0u);
  vhd_test::ToolResult r = vhd_test::RunTool({"vhdiinfo", child_});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("\tIdentifier\t\t: " + text(id.Identifier) + "\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\tParent identifier\t: " + text(parent.ParentIdentifier) + "\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
