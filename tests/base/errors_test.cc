// Error numbers: the errno mapping on a path and what the file calls report
// for each kind of failure, as a Windows caller would see them (the plain
// errno table: errno_table_test.cc).
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/win32_error.h"
#include "scratch.h"

namespace base_test {
namespace {

TEST(ErrorFromErrnoTest, AMissingFolderOnTheWayIsPathNotFound) {
  ScratchDir dir;
  ASSERT_EQ(0, mkdir(dir.Join("folder").c_str(), 0755));
  FILE* f = fopen(dir.Join("file").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  const struct {
    int err;
    std::string path;
    DWORD expected;
  } cases[] = {
      {ENOENT, dir.Join("folder/missing"), ERROR_FILE_NOT_FOUND},
      {ENOENT, dir.Join("missing/x"), ERROR_PATH_NOT_FOUND},
      {ENOENT, dir.Join("file/x"), ERROR_PATH_NOT_FOUND},
      {ENOTDIR, dir.Join("file/x"), ERROR_PATH_NOT_FOUND},
      {ENOTDIR, dir.Join("file"), ERROR_DIRECTORY},
      {ENOENT, "relative-name", ERROR_FILE_NOT_FOUND},
      {EACCES, dir.Join("missing/x"), ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, base::ErrorFromErrnoForPath(c.err, c.path)) << c.path;
  }
}

class CallErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Join("folder").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Join("full").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Join("full/child").c_str(), 0755));
    FILE* f = fopen(dir_.Join("file").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  ScratchDir dir_;
};

DWORD OpenError(const std::u16string& path, DWORD disposition) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return 0;
  }
  return GetLastError();
}

TEST_F(CallErrorsTest, EachCallReportsTheErrorAWindowsCallerWouldSee) {
  const std::string long_name(300, 'n');
  const struct {
    const char* what;
    std::function<bool()> call;  // true on success
    DWORD expected;
  } cases[] = {
      {"open missing file", [&] { return OpenError(dir_.Wide("folder/none"), OPEN_EXISTING) == 0; },
       ERROR_FILE_NOT_FOUND},
      {"open in missing folder", [&] { return OpenError(dir_.Wide("none/x"), OPEN_EXISTING) == 0; },
       ERROR_PATH_NOT_FOUND},
      {"create in missing folder",
       [&] { return OpenError(dir_.Wide("none/x"), CREATE_ALWAYS) == 0; }, ERROR_PATH_NOT_FOUND},
      {"open through a file", [&] { return OpenError(dir_.Wide("file/x"), OPEN_EXISTING) == 0; },
       ERROR_PATH_NOT_FOUND},
      {"create new over existing", [&] { return OpenError(dir_.Wide("file"), CREATE_NEW) == 0; },
       ERROR_FILE_EXISTS},
      {"open too long a name", [&] { return OpenError(dir_.Wide(long_name), OPEN_EXISTING) == 0; },
       ERROR_FILENAME_EXCED_RANGE},
      {"create existing directory",
       [&] { return CreateDirectoryW(dir_.Wide("folder").c_str(), nullptr) != 0; },
       ERROR_ALREADY_EXISTS},
      {"create directory over a file",
       [&] { return CreateDirectoryW(dir_.Wide("file").c_str(), nullptr) != 0; },
       ERROR_ALREADY_EXISTS},
      {"create directory in missing folder",
       [&] { return CreateDirectoryW(dir_.Wide("none/x").c_str(), nullptr) != 0; },
       ERROR_PATH_NOT_FOUND},
      {"remove non-empty directory",
       [&] { return RemoveDirectoryW(dir_.Wide("full").c_str()) != 0; }, ERROR_DIR_NOT_EMPTY},
      {"remove a file as directory",
       [&] { return RemoveDirectoryW(dir_.Wide("file").c_str()) != 0; }, ERROR_DIRECTORY},
      {"remove missing directory", [&] { return RemoveDirectoryW(dir_.Wide("none").c_str()) != 0; },
       ERROR_FILE_NOT_FOUND},
      {"delete a directory", [&] { return DeleteFileW(dir_.Wide("folder").c_str()) != 0; },
       ERROR_ACCESS_DENIED},
      {"delete missing file", [&] { return DeleteFileW(dir_.Wide("none").c_str()) != 0; },
       ERROR_FILE_NOT_FOUND},
      {"attributes of missing file",
       [&] { return GetFileAttributesW(dir_.Wide("none").c_str()) != INVALID_FILE_ATTRIBUTES; },
       ERROR_FILE_NOT_FOUND},
      {"attributes in missing folder",
       [&] { return GetFileAttributesW(dir_.Wide("none/x").c_str()) != INVALID_FILE_ATTRIBUTES; },
       ERROR_PATH_NOT_FOUND},
      {"open empty path", [&] { return OpenError(u"", OPEN_EXISTING) == 0; }, ERROR_PATH_NOT_FOUND},
      {"bad disposition", [&] { return OpenError(dir_.Wide("file"), 9) == 0; },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(c.expected, GetLastError()) << c.what;
  }
}

TEST_F(CallErrorsTest, APathThatIsNotValidUtf16IsAnInvalidNameAndCreatesNothing) {
  std::u16string lone_high = dir_.Wide("bad") + u'\xD800';
  std::u16string lone_low = dir_.Wide("bad") + u'\xDC00' + u"x";
  std::u16string reversed = dir_.Wide("bad") + u'\xDC00' + u'\xD800';
  for (const std::u16string& path : {lone_high, lone_low, reversed}) {
    const struct {
      const char* what;
      std::function<bool()> call;
    } calls[] = {
        {"CreateFileW", [&] { return OpenError(path, CREATE_ALWAYS) == 0; }},
        {"GetFileAttributesW",
         [&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }},
        {"CreateDirectoryW", [&] { return CreateDirectoryW(path.c_str(), nullptr) != 0; }},
        {"RemoveDirectoryW", [&] { return RemoveDirectoryW(path.c_str()) != 0; }},
        {"DeleteFileW", [&] { return DeleteFileW(path.c_str()) != 0; }},
    };
    for (const auto& c : calls) {
      SetLastError(0);
      EXPECT_FALSE(c.call()) << c.what;
      EXPECT_EQ(ERROR_INVALID_NAME, GetLastError()) << c.what;
    }
  }
  // Only what SetUp made is there: no mangled name was created.
  size_t entries = 0;
  if (DIR* d = opendir(dir_.path().c_str())) {
    while (struct dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(3u, entries);
}

TEST(LastErrorTest, EachThreadHasItsOwnValue) {
  SetLastError(1111);
  DWORD seen_by_thread = 1;
  DWORD thread_after_set = 0;
  std::thread other([&] {
    seen_by_thread = GetLastError();
    SetLastError(2222);
    thread_after_set = GetLastError();
  });
  other.join();
  EXPECT_EQ(0u, seen_by_thread);
  EXPECT_EQ(2222u, thread_after_set);
  EXPECT_EQ(1111u, GetLastError());
}

}  // namespace
}  // namespace base_test
