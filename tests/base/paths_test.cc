// Full paths, the NT form, the NTDLL lookup and the shell path utilities.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <unistd.h>

#include <string>

#include "scratch.h"

namespace base_test {
namespace {

// Runs the test body with the current directory at a scratch folder.
class InFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(saved_, sizeof(saved_)));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
  }
  void TearDown() override { EXPECT_EQ(0, chdir(saved_)); }
  ScratchDir dir_;
  char saved_[4096] = {};
};

using GetFullPathNameTest = InFolderTest;

TEST_F(GetFullPathNameTest, JoinsWithTheCurrentFolderAndCollapsesLexically) {
  const std::u16string cwd = U16(dir_.path());
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"a", cwd + u"/a"},
      {u"./a/../b", cwd + u"/b"},
      {u"a/", cwd + u"/a/"},
      {u"..", U16(dir_.path().substr(0, dir_.path().rfind('/')))},
      {u"/x//y/./z", u"/x/y/z"},
      {u"/x/y/../../..", u"/"},
      {u"/", u"/"},
      {u"/a/b/", u"/a/b/"},
      {u"/a/link/../b", u"/a/b"},  // lexical: a link named "link" is not followed
      {u"a/../", cwd + u"/"},      // the trailing '/' of the input stays
      {u"//x/y", u"/x/y"},         // no network root
      {u"/a/./", u"/a/"},
  };
  for (const auto& c : cases) {
    char16_t buffer[MAX_PATH];
    const DWORD n = GetFullPathNameW(c.in.c_str(), MAX_PATH, buffer, nullptr);
    EXPECT_EQ(c.out.size(), n) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(c.out, std::u16string(buffer)) << std::string(c.in.begin(), c.in.end());
  }
}

TEST_F(GetFullPathNameTest, ATooSmallBufferGetsTheSizeNeededIncludingTheTerminator) {
  const std::u16string path = u"/abc/def";  // 8 characters
  char16_t buffer[16];
  for (DWORD size : {0u, 1u, 8u}) {
    std::fill(buffer, buffer + 16, u'#');
    EXPECT_EQ(9u, GetFullPathNameW(path.c_str(), size, buffer, nullptr)) << size;
    EXPECT_EQ(u'#', buffer[0]) << "buffer written although too small, size " << size;
  }
  EXPECT_EQ(8u, GetFullPathNameW(path.c_str(), 9, buffer, nullptr));
  EXPECT_EQ(path, std::u16string(buffer));
}

TEST_F(GetFullPathNameTest, TheFilePartPointsAtTheLastComponent) {
  char16_t buffer[MAX_PATH];
  char16_t* part = nullptr;
  ASSERT_NE(0u, GetFullPathNameW(u"/dir/name.vhd", MAX_PATH, buffer, &part));
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(std::u16string(u"name.vhd"), std::u16string(part));
  part = buffer;
  ASSERT_NE(0u, GetFullPathNameW(u"/dir/", MAX_PATH, buffer, &part));
  EXPECT_EQ(nullptr, part);
}

TEST_F(GetFullPathNameTest, AnEmptyPathIsRefused) {
  char16_t buffer[MAX_PATH];
  EXPECT_EQ(0u, GetFullPathNameW(u"", MAX_PATH, buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
}

typedef BOOLEAN(NTAPI* DosToNt)(PCWSTR, PUNICODE_STRING, PWSTR*, PVOID);
typedef void(NTAPI* FreeString)(PUNICODE_STRING);

template <typename F>
F Proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

TEST(NtdllTest, TheModuleIsFoundUnderItsNamesInAnyCase) {
  for (const char16_t* name : {u"NTDLL", u"ntdll", u"ntdll.dll", u"NtDll.DLL"}) {
    EXPECT_NE(nullptr, GetModuleHandleW(name)) << std::string(name, name + lstrlenW(name));
  }
  for (const char16_t* name : {u"kernel32.dll", u"ntdll.so", u""}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandleW(name));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  }
  HMODULE ntdll = GetModuleHandleW(u"NTDLL");
  EXPECT_NE(nullptr, GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U"));
  EXPECT_NE(nullptr, GetProcAddress(ntdll, "RtlFreeUnicodeString"));
  for (const char* name : {"NtCreateFile", "rtlfreeunicodestring", ""}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(ntdll, name)) << name;
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError()) << name;
  }
}

using NtPathTest = InFolderTest;

TEST_F(NtPathTest, TheNtFormIsThePrefixBeforeTheFullPath) {
  HMODULE ntdll = GetModuleHandleW(u"NTDLL");
  auto convert = Proc<DosToNt>(ntdll, "RtlDosPathNameToNtPathName_U");
  auto release = Proc<FreeString>(ntdll, "RtlFreeUnicodeString");
  ASSERT_NE(nullptr, convert);
  ASSERT_NE(nullptr, release);
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"/srv/vm/base.vhd", u"\\??\\/srv/vm/base.vhd"},
      {u"/srv/./vm/../x", u"\\??\\/srv/x"},
      {u"rel.vhd", u"\\??\\" + U16(dir_.Join("rel.vhd"))},
  };
  for (const auto& c : cases) {
    UNICODE_STRING nt = {};
    PWSTR part = nullptr;
    ASSERT_TRUE(convert(c.in.c_str(), &nt, &part, nullptr));
    EXPECT_EQ(c.out.size() * 2, nt.Length);
    EXPECT_EQ(nt.Length + 2, nt.MaximumLength);
    EXPECT_EQ(c.out, std::u16string(nt.Buffer, nt.Length / 2));
    EXPECT_EQ(0, nt.Buffer[nt.Length / 2]);
    ASSERT_NE(nullptr, part);
    EXPECT_EQ(c.out.substr(c.out.rfind(u'/') + 1), std::u16string(part));
    release(&nt);
    EXPECT_EQ(nullptr, nt.Buffer);
  }
  UNICODE_STRING nt = {};
  EXPECT_FALSE(convert(u"", &nt, nullptr, nullptr));
}

TEST(ShellPathsTest, PathFindExtensionFindsTheLastDotOfTheFileName) {
  const struct {
    std::u16string in;
    std::u16string ext;
  } cases[] = {
      {u"/vm/child.ktl", u".ktl"},
      {u"/vm/a.b.KTL", u".KTL"},
      {u"/vm.d/child", u""},
      {u"child.", u"."},
      {u"", u""},
      {u".hidden", u".hidden"},
      {u"/vm/x.ktl/", u""},
      {u"a.ktl b", u""},
  };
  for (const auto& c : cases) {
    const char16_t* found = PathFindExtensionW(c.in.c_str());
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(c.ext, std::u16string(found)) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(c.in.c_str() + c.in.size() - c.ext.size(), found) << "points into the text";
  }
}

TEST(ShellPathsTest, OnlyAPathStartingWithTheSeparatorIsAbsolute) {
  EXPECT_FALSE(PathIsRelativeW(u"/"));
  EXPECT_FALSE(PathIsRelativeW(u"/srv/x"));
  EXPECT_FALSE(PathIsRelativeW(u"//server/share"));
  EXPECT_TRUE(PathIsRelativeW(u"x"));
  EXPECT_TRUE(PathIsRelativeW(u"./x"));
  EXPECT_TRUE(PathIsRelativeW(u"../x"));
  EXPECT_TRUE(PathIsRelativeW(u"C:\\x"));
  EXPECT_TRUE(PathIsRelativeW(u""));
}

TEST(ShellPathsTest, PathRemoveFileSpecStripsTheLastComponent) {
  const struct {
    std::u16string in;
    std::u16string out;
    BOOL removed;
  } cases[] = {
      {u"/vm/child.ktl", u"/vm", TRUE}, {u"/child.ktl", u"/", TRUE}, {u"/", u"/", FALSE},
      {u"child.ktl", u"", TRUE},        {u"a/b", u"a", TRUE},        {u"", u"", FALSE},
      {u"/vm/dir/", u"/vm/dir", TRUE},  {u"//srv", u"//", TRUE},     {u"//", u"//", FALSE},
  };
  for (const auto& c : cases) {
    char16_t buffer[MAX_PATH];
    std::copy(c.in.begin(), c.in.end() + 1, buffer);
    buffer[c.in.size()] = 0;
    EXPECT_EQ(c.removed, PathRemoveFileSpecW(buffer)) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(c.out, std::u16string(buffer)) << std::string(c.in.begin(), c.in.end());
  }
}

TEST(ShellPathsTest, PathAppendJoinsAndCanonicalises) {
  const struct {
    std::u16string base;
    std::u16string more;
    std::u16string out;
  } cases[] = {
      {u"/vm", u"base.vhd", u"/vm/base.vhd"},
      {u"/vm/", u"base.vhd", u"/vm/base.vhd"},
      {u"/vm", u"/base.vhd", u"/vm/base.vhd"},  // a leading separator is not a root here
      {u"/vm/sub", u"../base.vhd", u"/vm/base.vhd"},
      {u"/vm", u"./a/./b/../c", u"/vm/a/c"},
      {u"/", u"../../x", u"/x"},
      {u"", u"x.vhd", u"x.vhd"},
      {u"a", u"../../x", u"../x"},
      {u"/vm", u"", u"/vm"},
      {u"/vm", u"d/", u"/vm/d/"},
      {u"/vm", u"d//", u"/vm/d/"},
      {u"/vm", u"d/../", u"/vm"},  // a trailing '/' stays only after a name
      {u"/vm", u"d/./", u"/vm/d"},
      {u"/vm", u"d/.//", u"/vm/d/"},
      {u"/vm", u"//srv/share/../x", u"//srv/x"},  // a network root replaces the base
      {u"//", u"../x", u"//x"},
      {u"..", u"..", u"../.."},
  };
  for (const auto& c : cases) {
    char16_t buffer[MAX_PATH];
    std::copy(c.base.begin(), c.base.end(), buffer);
    buffer[c.base.size()] = 0;
    EXPECT_TRUE(PathAppendW(buffer, c.more.c_str()));
    EXPECT_EQ(c.out, std::u16string(buffer)) << std::string(c.base.begin(), c.base.end()) << " + "
                                             << std::string(c.more.begin(), c.more.end());
  }
}

TEST(ShellPathsTest, PathAppendRefusesAResultOver259CharactersAndLeavesTheBuffer) {
  char16_t buffer[MAX_PATH] = u"/vm";
  const std::u16string fits(255, u'x');  // "/vm/" + 255 = 259
  ASSERT_TRUE(PathAppendW(buffer, fits.c_str()));
  EXPECT_EQ(259, lstrlenW(buffer));
  char16_t again[MAX_PATH] = u"/vm";
  const std::u16string too_long(256, u'x');
  EXPECT_FALSE(PathAppendW(again, too_long.c_str()));
  EXPECT_EQ(std::u16string(u"/vm"), std::u16string(again));
  // Long before canonicalisation but short after: the result counts.
  const std::u16string shrinking = std::u16string(u"a/") + std::u16string(300, u'y') + u"/../../b";
  EXPECT_TRUE(PathAppendW(again, shrinking.c_str()));
  EXPECT_EQ(std::u16string(u"/vm/b"), std::u16string(again));
}

}  // namespace
}  // namespace base_test
