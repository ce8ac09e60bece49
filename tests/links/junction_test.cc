// Junction links: MakeLink with the junction flag, read back field by field
// and through ReadLink and ReparseLink.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <stdint.h>
#include <string.h>

#include "ktvhd.h"
#include "ktvhd_test/environment.h"
#include "links_test/file_bytes.h"
#include "links_test/last_error.h"
#include "ktvhd_test/scratch_dir.h"

namespace links_test {

using ktvhd_test::JunctionsLack;
using ktvhd_test::kSeparator;
using ktvhd_test::ScratchDir;
using ktvhd_test::WString;

namespace {

uint16_t Field16(const uint8_t* data, size_t offset) {
  return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}
uint32_t Field32(const uint8_t* data, size_t offset) {
  return static_cast<uint32_t>(Field16(data, offset)) |
         (static_cast<uint32_t>(Field16(data, offset + 2)) << 16);
}

WString FullPath(const WString& path) {
  KTVHD_WCHAR full[MAX_PATH];
  DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return length > 0 && length < MAX_PATH ? WString(full, length) : WString();
}

WString TextAt(const uint8_t* data, size_t bytes) {
  WString text(bytes / 2, 0);
  memcpy(&text[0], data, bytes);
  return text;
}

// Reads the reparse data of path as the platform hands it out.
bool QueryReparseData(const WString& path, Bytes* data) {
  HANDLE link = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (link == INVALID_HANDLE_VALUE) return false;
  data->assign(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data->data(),
                                  static_cast<DWORD>(data->size()), &returned, nullptr);
  CloseHandle(link);
  data->resize(returned);
  return ok != FALSE;
}

class JunctionTest : public ::testing::Test {
 protected:
  // Asked of the machine, not of MakeLink: a MakeLink that fails where
  // junctions can be kept fails these tests.
  void SetUp() override {
    const std::string lacks = JunctionsLack(dir_.path());
    if (!lacks.empty()) GTEST_SKIP() << lacks;
  }
  WString Path(const WString& name) const { return dir_.Join(name); }
  ScratchDir dir_;
  KTVHD_WCHAR buffer_[261] = {};
};

TEST_F(JunctionTest, ReparseDataHasTheMountPointLayoutFieldByField) {
  const WString targets[] = {
      Path(KT_TEXT("target.vhd")),
      dir_.wide_path() + kSeparator + KT_TEXT("sub") + kSeparator + KT_TEXT("..") + kSeparator +
          KT_TEXT("t2.vhd"),
      KT_TEXT("relative.vhd"),  // made full against the current folder
  };
  for (const WString& target : targets) {
    const WString link = Path(KT_TEXT("j.ktl"));
    ASSERT_EQ(1, MakeLink(link.c_str(), target.c_str(), 1));
    Bytes data;
    ASSERT_TRUE(QueryReparseData(link, &data)) << "last-error " << GetLastError();

    const WString dos = FullPath(target);
    const WString nt = KT_TEXT("\\??\\") + dos;
    const size_t nt_bytes = nt.size() * 2;
    const size_t dos_bytes = dos.size() * 2;
    const size_t total = nt_bytes + dos_bytes + 20;
    ASSERT_EQ(total, data.size());
    const uint8_t* d = data.data();
    EXPECT_EQ(0xA0000003u, Field32(d, 0)) << "reparse tag";
    EXPECT_EQ(total - 8, Field16(d, 4)) << "data length";
    EXPECT_EQ(0, Field16(d, 6)) << "reserved";
    EXPECT_EQ(0, Field16(d, 8)) << "substitute-name offset";
    EXPECT_EQ(nt_bytes, Field16(d, 10)) << "substitute-name length";
    EXPECT_EQ(nt_bytes + 2, Field16(d, 12)) << "print-name offset";
    EXPECT_EQ(dos_bytes, Field16(d, 14)) << "print-name length";
    EXPECT_EQ(nt, TextAt(d + 16, nt_bytes)) << "NT form";
    EXPECT_EQ(0, Field16(d, 16 + nt_bytes)) << "NUL after the NT form";
    EXPECT_EQ(dos, TextAt(d + 16 + nt_bytes + 2, dos_bytes)) << "DOS form";
    EXPECT_EQ(0, Field16(d, 16 + nt_bytes + 2 + dos_bytes)) << "NUL after the DOS form";

    const DWORD junction_bits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    EXPECT_EQ(junction_bits, GetFileAttributesW(link.c_str()) & junction_bits);
    ASSERT_TRUE(RemoveDirectoryW(link.c_str()));
  }
}

TEST_F(JunctionTest, ReadLinkAndReparseLinkGiveTheFullTargetCountedInCharacters) {
  const WString short_target =
      kSeparator == KT_TEXT('/') ? WString(KT_TEXT("/vm")) : WString(KT_TEXT("D:\\vm"));
  const WString targets[] = {short_target, Path(KT_TEXT("disks")) + kSeparator + KT_TEXT("b.vhd")};
  for (const WString& target : targets) {
    const WString link = Path(KT_TEXT("vm.ktl"));
    ASSERT_EQ(1, MakeLink(link.c_str(), target.c_str(), 1));
    SetLastError(12345);
    EXPECT_EQ(target.size(), ReadLink(link.c_str(), buffer_));
    EXPECT_LAST_ERROR(0u);
    EXPECT_EQ(target, WString(buffer_));
    memset(buffer_, 0, sizeof(buffer_));
    EXPECT_EQ(target.size(), ReparseLink(link.c_str(), buffer_));
    EXPECT_EQ(target, WString(buffer_));
    EXPECT_EQ(1, KTVHD_ReparseLink(link.c_str(), buffer_));
    ASSERT_TRUE(RemoveDirectoryW(link.c_str()));
  }
}

TEST_F(JunctionTest, AnExistingObjectAtTheLinkPathIsLeftUntouched) {
  const WString file = Path(KT_TEXT("file.ktl"));
  const Bytes content = Utf16Le(KT_TEXT("old.vhd"));
  ASSERT_TRUE(WriteBytes(file, content));
  EXPECT_EQ(0, MakeLink(file.c_str(), Path(KT_TEXT("new.vhd")).c_str(), 1));
  Bytes after;
  ASSERT_TRUE(ReadBytes(file, &after));
  EXPECT_EQ(content, after);

  const WString folder = Path(KT_TEXT("folder.ktl"));
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const WString inside = folder + kSeparator + KT_TEXT("inside.txt");
  ASSERT_TRUE(WriteBytes(inside, content));
  EXPECT_EQ(0, MakeLink(folder.c_str(), Path(KT_TEXT("new.vhd")).c_str(), 1));
  EXPECT_TRUE(Exists(inside));
  EXPECT_EQ(0u, GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

  const WString junction = Path(KT_TEXT("junction.ktl"));
  ASSERT_EQ(1, MakeLink(junction.c_str(), Path(KT_TEXT("first.vhd")).c_str(), 1));
  EXPECT_EQ(0, MakeLink(junction.c_str(), Path(KT_TEXT("second.vhd")).c_str(), 1));
  ASSERT_NE(0u, ReadLink(junction.c_str(), buffer_));
  EXPECT_EQ(Path(KT_TEXT("first.vhd")), WString(buffer_));
  RemoveDirectoryW(junction.c_str());
}

TEST_F(JunctionTest, ATargetWhoseFullPathDoesNotFitFailsAndLeavesNothing) {
  const WString link = Path(KT_TEXT("long.ktl"));
  const WString target = Path(Repeat(KT_TEXT('x'), 260));
  EXPECT_EQ(0, MakeLink(link.c_str(), target.c_str(), 1));
  EXPECT_FALSE(Exists(link));
}

TEST_F(JunctionTest, AMissingFolderOnTheLinkPathFailsAndLeavesNothing) {
  const WString link = Path(KT_TEXT("absent")) + kSeparator + KT_TEXT("j.ktl");
  EXPECT_EQ(0, MakeLink(link.c_str(), Path(KT_TEXT("t.vhd")).c_str(), 1));
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(Path(KT_TEXT("absent"))));
}

}  // namespace
}  // namespace links_test
