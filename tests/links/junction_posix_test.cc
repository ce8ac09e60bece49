// Junctions as this platform layer keeps them on Linux: reparse data in an
// extended attribute of the directory, and what the library makes of data
// it did not write itself.
#include <errno.h>
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <vector>

#include "ktvhd.h"
#include "links_test/file_bytes.h"
#include "links_test/posix_tools.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/environment.h"

namespace links_test {

using ktvhd_test::IsRoot;
using ktvhd_test::kNeedsRoot;
using ktvhd_test::kNeedsXattr;
using ktvhd_test::kSeparator;
using ktvhd_test::ScratchDir;
using ktvhd_test::WString;

namespace {

constexpr char kAttribute[] = "user.ktvhd.reparse";

void Put16(Bytes* data, size_t offset, uint16_t value) {
  (*data)[offset] = static_cast<uint8_t>(value);
  (*data)[offset + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(Bytes* data, size_t offset, uint32_t value) {
  Put16(data, offset, static_cast<uint16_t>(value));
  Put16(data, offset + 2, static_cast<uint16_t>(value >> 16));
}

// Reparse data with a print name of print_chars characters in the name
// area that starts at name_area; offsets and lengths as given.
Bytes ReparseData(uint32_t tag, size_t name_area, uint16_t print_offset, uint16_t print_bytes,
                  size_t name_area_bytes) {
  Bytes data(name_area + name_area_bytes, 0);
  Put32(&data, 0, tag);
  Put16(&data, 4, static_cast<uint16_t>(data.size() - 8));
  Put16(&data, 12, print_offset);
  Put16(&data, 14, print_bytes);
  for (size_t i = name_area; i + 1 < data.size(); i += 2) Put16(&data, i, u'p');
  return data;
}

class JunctionPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string probe = Narrow(dir_.Join(KT_TEXT("probe")));
    ASSERT_EQ(0, mkdir(probe.c_str(), 0755));
    const bool has_xattr = setxattr(probe.c_str(), "user.ktvhd.probe", "1", 1, 0) == 0;
    rmdir(probe.c_str());
    if (!has_xattr)
      GTEST_SKIP() << kNeedsXattr << "the scratch file system keeps no user extended attributes";
  }
  WString Path(const WString& name) const { return dir_.Join(name); }

  // A directory carrying data as its reparse data, written behind the
  // library's back.
  WString DirectoryWithData(const Bytes& data) {
    const WString link = Path(KT_TEXT("crafted.ktl"));
    EXPECT_EQ(0, mkdir(Narrow(link).c_str(), 0755));
    EXPECT_EQ(0, setxattr(Narrow(link).c_str(), kAttribute, data.data(), data.size(), 0));
    return link;
  }

  ScratchDir dir_;
  KTVHD_WCHAR buffer_[261] = {};
};

TEST_F(JunctionPosixTest, TheAttributeHoldsExactlyTheBytesTheQueryReturns) {
  const WString link = Path(KT_TEXT("j.ktl"));
  ASSERT_EQ(1, MakeLink(link.c_str(), Path(KT_TEXT("disk.vhd")).c_str(), 1));
  std::vector<uint8_t> stored(2048);
  ssize_t n = getxattr(Narrow(link).c_str(), kAttribute, stored.data(), stored.size());
  ASSERT_GT(n, 0);
  stored.resize(static_cast<size_t>(n));

  HANDLE h = CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  std::vector<uint8_t> queried(1062);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, queried.data(),
                              static_cast<DWORD>(queried.size()), &returned, nullptr));
  CloseHandle(h);
  queried.resize(returned);
  EXPECT_EQ(stored, queried);

  struct stat st;
  ASSERT_EQ(0, stat(Narrow(link).c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a junction is a directory";
}

TEST_F(JunctionPosixTest, AJunctionThatCannotBeStoredFailsWithError50AndLeavesNoDirectory) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot << "mounting a ramfs needs root";
  RamfsMount ramfs(Path(KT_TEXT("ramfs")));
  ASSERT_TRUE(ramfs.ok()) << ramfs.why_not();
  const WString link = Path(KT_TEXT("ramfs")) + kSeparator + KT_TEXT("j.ktl");
  SetLastError(0);
  EXPECT_EQ(0, MakeLink(link.c_str(), Path(KT_TEXT("disk.vhd")).c_str(), 1));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  EXPECT_FALSE(Exists(link)) << "the directory made for the junction was left behind";
}

TEST_F(JunctionPosixTest, ReparseDataTheLibraryCannotUseReadsAsAFailure) {
  struct Case {
    const char* what;
    Bytes data;
    DWORD expected_error;
  };
  const Case cases[] = {
      {"another tag", ReparseData(0x80000017u, 16, 0, 8, 8), ERROR_SUCCESS},
      {"empty mount-point print name", ReparseData(0xA0000003u, 16, 0, 0, 8), ERROR_SUCCESS},
      {"empty symbolic-link print name", ReparseData(0xA000000Cu, 20, 0, 0, 8), ERROR_SUCCESS},
      {"print name past the data", ReparseData(0xA0000003u, 16, 4, 8, 8),
       ERROR_INVALID_REPARSE_DATA},
      {"print-name offset past the data", ReparseData(0xA000000Cu, 20, 400, 2, 8),
       ERROR_INVALID_REPARSE_DATA},
      {"data shorter than the name fields", Bytes{0x03, 0x00, 0x00, 0xA0, 0x02, 0, 0, 0, 0, 0},
       ERROR_INVALID_REPARSE_DATA},
      {"print name of 260 characters", ReparseData(0xA0000003u, 16, 0, 520, 520),
       ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    const WString link = DirectoryWithData(c.data);
    SetLastError(12345);
    buffer_[0] = KT_TEXT('#');
    EXPECT_EQ(0u, ReadLink(link.c_str(), buffer_)) << c.what;
    EXPECT_EQ(c.expected_error, GetLastError()) << c.what;
    EXPECT_EQ(0u, ReparseLink(link.c_str(), buffer_)) << c.what;
    if (c.expected_error != ERROR_SUCCESS) {
      EXPECT_EQ(KT_TEXT('#'), buffer_[0]) << c.what;
    }
    ASSERT_EQ(0, rmdir(Narrow(link).c_str()));
  }
}

TEST_F(JunctionPosixTest, APrintNameOf259CharactersStillFits) {
  const WString link = DirectoryWithData(ReparseData(0xA0000003u, 16, 0, 518, 520));
  EXPECT_EQ(259u, ReadLink(link.c_str(), buffer_));
  EXPECT_EQ(Repeat(KT_TEXT('p'), 259), WString(buffer_));
}

TEST_F(JunctionPosixTest, AnOddPrintNameLengthIsRoundedDownToWholeCharacters) {
  const WString link = DirectoryWithData(ReparseData(0xA0000003u, 16, 0, 7, 8));
  EXPECT_EQ(3u, ReadLink(link.c_str(), buffer_));
  EXPECT_EQ(WString(KT_TEXT("ppp")), WString(buffer_));
}

}  // namespace
}  // namespace links_test
