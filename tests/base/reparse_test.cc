// Reparse points: junction data kept byte for byte in an extended attribute
// of the directory, symbolic links presented as symbolic-link reparse data.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <ktvhd_platform.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "scratch.h"

#include "ktvhd_test/environment.h"

namespace base_test {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* d, size_t at, uint16_t v) {
  (*d)[at] = static_cast<uint8_t>(v);
  (*d)[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const Bytes& d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}
uint32_t Get32(const Bytes& d, size_t at) {
  return Get16(d, at) | (static_cast<uint32_t>(Get16(d, at + 2)) << 16);
}

// Mount-point reparse data naming target in both forms.
Bytes MountPoint(const std::u16string& target) {
  const std::u16string nt = u"\\??\\" + target;
  const size_t nt_bytes = nt.size() * 2, dos_bytes = target.size() * 2;
  Bytes d(20 + nt_bytes + dos_bytes, 0);
  Put16(&d, 0, 0x0003);
  Put16(&d, 2, 0xA000);
  Put16(&d, 4, static_cast<uint16_t>(d.size() - 8));
  Put16(&d, 10, static_cast<uint16_t>(nt_bytes));
  Put16(&d, 12, static_cast<uint16_t>(nt_bytes + 2));
  Put16(&d, 14, static_cast<uint16_t>(dos_bytes));
  memcpy(&d[16], nt.data(), nt_bytes);
  memcpy(&d[18 + nt_bytes], target.data(), dos_bytes);
  return d;
}

std::u16string TextAt(const Bytes& d, size_t at, size_t bytes) {
  std::u16string text(bytes / 2, 0);
  memcpy(&text[0], &d[at], bytes);
  return text;
}

class ReparseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Join("j").c_str(), 0755));
    if (setxattr(dir_.Join("j").c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << ktvhd_test::kNeedsXattr
                   << "the scratch file system keeps no user extended attributes";
    }
    removexattr(dir_.Join("j").c_str(), "user.probe");
  }
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  HANDLE OpenLink(const std::string& name, DWORD access) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = CreateFileW(
        dir_.Wide(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return handle_;
  }
  BOOL Set(const Bytes& data) {
    DWORD n = 0;
    return DeviceIoControl(handle_, FSCTL_SET_REPARSE_POINT, const_cast<uint8_t*>(data.data()),
                           static_cast<DWORD>(data.size()), nullptr, 0, &n, nullptr);
  }
  BOOL Get(Bytes* data, DWORD size = 1062) {
    data->assign(size, 0xEE);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(handle_, FSCTL_GET_REPARSE_POINT, nullptr, 0, data->data(), size, &n,
                              nullptr);
    data->resize(n);
    return ok;
  }

  ScratchDir dir_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(ReparseTest, WhatIsSetIsReturnedByteForByteAndMarksTheDirectory) {
  const Bytes data = MountPoint(u"/srv/vm/base.vhd");
  ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("j", GENERIC_WRITE));
  ASSERT_TRUE(Set(data)) << GetLastError();
  ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("j", 0));
  Bytes back;
  ASSERT_TRUE(Get(&back));
  EXPECT_EQ(data, back);
  Bytes stored(2048);
  ssize_t n = getxattr(dir_.Join("j").c_str(), "user.ktvhd.reparse", stored.data(), stored.size());
  ASSERT_GT(n, 0);
  stored.resize(static_cast<size_t>(n));
  EXPECT_EQ(data, stored);
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
            GetFileAttributesW(dir_.Wide("j").c_str()));
}

TEST_F(ReparseTest, ASmallOutputBufferGetsWhatFitsAndSaysSo) {
  const Bytes data = MountPoint(u"/srv/vm/base.vhd");
  ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("j", GENERIC_WRITE));
  ASSERT_TRUE(Set(data));
  Bytes part;
  EXPECT_FALSE(Get(&part, 24));
  EXPECT_EQ(234u, GetLastError()) << "ERROR_MORE_DATA";
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 24), part);
  EXPECT_FALSE(Get(&part, 4));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

TEST_F(ReparseTest, DeletingTheReparsePointLeavesAPlainDirectory) {
  const Bytes data = MountPoint(u"/x");
  ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("j", GENERIC_WRITE));
  ASSERT_TRUE(Set(data));
  Bytes header(data.begin(), data.begin() + 8);
  Put16(&header, 4, 0);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(handle_, FSCTL_DELETE_REPARSE_POINT, header.data(), 8, nullptr, 0, &n,
                              nullptr));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(dir_.Wide("j").c_str()));
  Bytes back;
  EXPECT_FALSE(Get(&back));
  EXPECT_EQ(ERROR_NOT_A_REPARSE_POINT, GetLastError());
}

TEST_F(ReparseTest, SettingRefusesWhatThePlatformRefuses) {
  std::ofstream(dir_.Join("file")) << "x";
  ASSERT_EQ(0, mkdir(dir_.Join("full").c_str(), 0755));
  std::ofstream(dir_.Join("full/child")) << "x";
  const Bytes good = MountPoint(u"/t");
  Bytes bad_length = good;
  Put16(&bad_length, 4, static_cast<uint16_t>(good.size()));
  Bytes name_outside = good;
  Put16(&name_outside, 14, 400);
  Bytes zero_tag = good;
  Put16(&zero_tag, 0, 0);
  Put16(&zero_tag, 2, 0);
  const struct {
    const char* what;
    const char* name;
    DWORD access;
    Bytes data;
    DWORD expected;
  } cases[] = {
      {"mount point on a file", "file", GENERIC_WRITE, good, ERROR_DIRECTORY},
      {"non-empty directory", "full", GENERIC_WRITE, good, ERROR_DIR_NOT_EMPTY},
      {"no write access", "j", GENERIC_READ, good, ERROR_ACCESS_DENIED},
      {"data length disagrees", "j", GENERIC_WRITE, bad_length, ERROR_INVALID_REPARSE_DATA},
      {"name outside the data", "j", GENERIC_WRITE, name_outside, ERROR_INVALID_REPARSE_DATA},
      {"reserved tag", "j", GENERIC_WRITE, zero_tag, ERROR_REPARSE_TAG_INVALID},
      {"too short", "j", GENERIC_WRITE, Bytes(4, 0), ERROR_INVALID_REPARSE_DATA},
  };
  for (const auto& c : cases) {
    ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink(c.name, c.access)) << c.what;
    SetLastError(0);
    EXPECT_FALSE(Set(c.data)) << c.what;
    EXPECT_EQ(c.expected, GetLastError()) << c.what;
    EXPECT_EQ(0u, GetFileAttributesW(dir_.Wide(c.name).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)
        << c.what;
  }
}

TEST_F(ReparseTest, PlainObjectsAreNotReparsePoints) {
  std::ofstream(dir_.Join("file")) << "x";
  for (const char* name : {"j", "file"}) {
    ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink(name, 0));
    Bytes back;
    EXPECT_FALSE(Get(&back)) << name;
    EXPECT_EQ(ERROR_NOT_A_REPARSE_POINT, GetLastError()) << name;
  }
}

TEST_F(ReparseTest, OtherControlCodesAndHandlesAreRefused) {
  ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("j", 0));
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(handle_, 0x00090000, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x4444), FSCTL_GET_REPARSE_POINT, nullptr,
                               0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(ReparseTest, ASymbolicLinkReadsAsSymbolicLinkDataWithItsTextAsPrintName) {
  const struct {
    const char* text;
    uint32_t flags;
  } cases[] = {
      {"base.vhd", 1}, {"../up/base.vhd", 1}, {"/srv/vm/base.vhd", 0}, {"d\xC3\xA9j\xC3\xA0", 1}};
  for (const auto& c : cases) {
    unlink(dir_.Join("s").c_str());
    ASSERT_EQ(0, symlink(c.text, dir_.Join("s").c_str()));
    ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("s", 0));
    Bytes d;
    ASSERT_TRUE(Get(&d)) << GetLastError();
    std::u16string expected;
    for (const char* p = c.text; *p;) {  // the two-byte UTF-8 letters above
      unsigned char b = static_cast<unsigned char>(*p);
      if (b < 0x80) {
        expected += static_cast<char16_t>(b);
        ++p;
      } else {
        expected += static_cast<char16_t>(((b & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
      }
    }
    ASSERT_GE(d.size(), 20u);
    EXPECT_EQ(0xA000000Cu, Get32(d, 0));
    EXPECT_EQ(d.size() - 8, Get16(d, 4));
    EXPECT_EQ(c.flags, Get32(d, 16)) << c.text;
    const size_t print_offset = Get16(d, 12), print_bytes = Get16(d, 14);
    ASSERT_LE(20 + print_offset + print_bytes, d.size());
    EXPECT_EQ(expected, TextAt(d, 20 + print_offset, print_bytes)) << c.text;
    EXPECT_EQ(expected, TextAt(d, 20 + Get16(d, 8), Get16(d, 10))) << c.text;
    // The link's own data cannot be replaced through the platform.
    ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("s", GENERIC_WRITE));
    EXPECT_FALSE(Set(MountPoint(u"/t")));
  }
}

// A ramfs on a folder for the length of one test: it keeps no extended
// attributes at all.
class RamfsMount {
 public:
  explicit RamfsMount(const std::string& folder) : folder_(folder) {
    mounted_ = mkdir(folder_.c_str(), 0755) == 0 &&
               mount("base-test", folder_.c_str(), "ramfs", 0, nullptr) == 0;
    if (!mounted_) why_not_ = strerror(errno);
  }
  ~RamfsMount() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const char* why_not() const { return why_not_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  const char* why_not_ = "";
};

TEST_F(ReparseTest, WithoutExtendedAttributesSettingFailsWithNotSupported) {
  if (!ktvhd_test::IsRoot())
    GTEST_SKIP() << ktvhd_test::kNeedsRoot << "mounting a ramfs needs root";
  RamfsMount ramfs(dir_.Join("ramfs"));
  ASSERT_TRUE(ramfs.ok()) << ramfs.why_not();
  ASSERT_EQ(0, mkdir(dir_.Join("ramfs/j").c_str(), 0755));
  ASSERT_NE(INVALID_HANDLE_VALUE, OpenLink("ramfs/j", GENERIC_WRITE));
  EXPECT_FALSE(Set(MountPoint(u"/t")));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(dir_.Wide("ramfs/j").c_str()));
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace base_test
