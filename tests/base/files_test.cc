// CreateFileW dispositions and flags, ReadFile/WriteFile access, CloseHandle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/file_object.h"
#include "base/handle_table.h"
#include "scratch.h"

namespace base_test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { handles_before_ = base::LiveHandleCount(); }
  void TearDown() override {
    EXPECT_EQ(handles_before_, base::LiveHandleCount()) << "a handle was left open";
  }
  ScratchDir dir_;
  size_t handles_before_ = 0;
};

TEST_F(FilesTest, DispositionsCreateOpenAndTruncateAsThePlatformDoes) {
  const struct {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD last_error;  // after the call
    std::string content_after;
  } cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Join("f");
    unlink(path.c_str());
    if (c.exists) WriteAll(path, "old");
    SetLastError(777);
    HANDLE h = CreateFileW(U16(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE) << c.disposition << " exists " << c.exists;
    EXPECT_EQ(c.last_error, GetLastError()) << c.disposition << " exists " << c.exists;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    struct stat st;
    const bool there = stat(path.c_str(), &st) == 0;
    EXPECT_EQ(c.exists || c.opens, there) << c.disposition;
    if (there) {
      EXPECT_EQ(c.content_after, ReadAll(path)) << c.disposition << " " << c.exists;
    }
  }
}

TEST_F(FilesTest, TruncateExistingWithoutWriteAccessIsRefused) {
  WriteAll(dir_.Join("f"), "keep");
  HANDLE h = CreateFileW(dir_.Wide("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         TRUNCATE_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ("keep", ReadAll(dir_.Join("f")));
}

TEST_F(FilesTest, ReadsAndWritesNeedTheAccessTheHandleWasOpenedWith) {
  WriteAll(dir_.Join("f"), "0123456789");
  HANDLE reader =
      CreateFileW(dir_.Wide("f").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  HANDLE writer =
      CreateFileW(dir_.Wide("f").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  char buffer[32] = {};
  DWORD n = 99;
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ(0u, n);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  ASSERT_TRUE(WriteFile(writer, "ab", 2, &n, nullptr));
  EXPECT_EQ(2u, n);
  // One read returns everything up to the count, then 0 at the end.
  ASSERT_TRUE(ReadFile(reader, buffer, 4, &n, nullptr));
  EXPECT_EQ(4u, n);
  EXPECT_EQ("ab23", std::string(buffer, 4));
  ASSERT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(6u, n);
  ASSERT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(0u, n);
  CloseHandle(reader);
  CloseHandle(writer);
}

TEST_F(FilesTest, SuccessfulReadsAndWritesLeaveTheLastErrorAlone) {
  HANDLE h = CreateFileW(dir_.Wide("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  SetLastError(4321);
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(4321u, GetLastError());
  ASSERT_TRUE(ReadFile(h, &n, 1, &n, nullptr));
  EXPECT_EQ(4321u, GetLastError());
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(4321u, GetLastError());
}

TEST_F(FilesTest, CloseHandleRefusesValuesThatAreNotLiveHandles) {
  HANDLE h = CreateFileW(dir_.Wide("f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ASSERT_TRUE(CloseHandle(h));
  const HANDLE junk[] = {h, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345),
                         reinterpret_cast<HANDLE>(&h)};
  for (HANDLE value : junk) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(value));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(value, &n, 1, &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  }
}

TEST_F(FilesTest, DirectoriesOpenOnlyWithBackupSemantics) {
  ASSERT_EQ(0, mkdir(dir_.Join("d").c_str(), 0755));
  HANDLE h = CreateFileW(dir_.Wide("d").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  h = CreateFileW(dir_.Wide("d").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  auto object = base::LookupHandleAs<base::FileObject>(h);
  ASSERT_TRUE(object);
  EXPECT_EQ(base::FileObject::Kind::kDirectory, object->kind());
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());
  object.reset();
  CloseHandle(h);
}

TEST_F(FilesTest, WriteThroughOpensForSynchronousData) {
  for (DWORD flags : {0u, FILE_FLAG_WRITE_THROUGH}) {
    HANDLE h = CreateFileW(dir_.Wide("f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    auto object = base::LookupHandleAs<base::FileObject>(h);
    ASSERT_TRUE(object);
    const int status = fcntl(object->descriptor(), F_GETFL);
    EXPECT_EQ(flags != 0, (status & O_DSYNC) == O_DSYNC) << flags;
    object.reset();
    CloseHandle(h);
  }
}

TEST_F(FilesTest, OpenReparsePointOpensASymbolicLinkItselfAndOtherwiseFollowsIt) {
  WriteAll(dir_.Join("target"), "data");
  ASSERT_EQ(0, symlink("target", dir_.Join("link").c_str()));
  const struct {
    DWORD flags;
    base::FileObject::Kind kind;
  } cases[] = {
      {0, base::FileObject::Kind::kFile},
      {FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
       base::FileObject::Kind::kSymbolicLink},
  };
  for (const auto& c : cases) {
    HANDLE h = CreateFileW(dir_.Wide("link").c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, c.flags, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << c.flags;
    auto object = base::LookupHandleAs<base::FileObject>(h);
    ASSERT_TRUE(object);
    EXPECT_EQ(c.kind, object->kind()) << c.flags;
    object.reset();
    CloseHandle(h);
  }
}

TEST_F(FilesTest, AttributesDescribeFilesDirectoriesAndLinks) {
  WriteAll(dir_.Join("file"), "x");
  WriteAll(dir_.Join("readonly"), "x");
  ASSERT_EQ(0, chmod(dir_.Join("readonly").c_str(), 0444));
  ASSERT_EQ(0, mkdir(dir_.Join("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink("file", dir_.Join("to-file").c_str()));
  ASSERT_EQ(0, symlink("dir", dir_.Join("to-dir").c_str()));
  ASSERT_EQ(0, symlink("nowhere", dir_.Join("dangling").c_str()));
  const struct {
    const char* name;
    DWORD expected;
  } cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE},
      {"readonly", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {"dir", FILE_ATTRIBUTE_DIRECTORY},
      {"to-file", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
      {"to-dir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {"dangling", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, GetFileAttributesW(dir_.Wide(c.name).c_str())) << c.name;
  }
}

TEST_F(FilesTest, DeleteAndRemoveDirectoryTakeLinksNotTheirTargets) {
  WriteAll(dir_.Join("file"), "x");
  ASSERT_EQ(0, mkdir(dir_.Join("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink("file", dir_.Join("to-file").c_str()));
  ASSERT_EQ(0, symlink("dir", dir_.Join("to-dir").c_str()));
  EXPECT_TRUE(DeleteFileW(dir_.Wide("to-file").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(dir_.Wide("to-dir").c_str()));
  struct stat st;
  EXPECT_NE(0, lstat(dir_.Join("to-file").c_str(), &st));
  EXPECT_NE(0, lstat(dir_.Join("to-dir").c_str(), &st));
  EXPECT_EQ(0, stat(dir_.Join("file").c_str(), &st));
  EXPECT_EQ(0, stat(dir_.Join("dir").c_str(), &st));
  EXPECT_TRUE(DeleteFileW(dir_.Wide("file").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(dir_.Wide("dir").c_str()));
}

}  // namespace
}  // namespace base_test
