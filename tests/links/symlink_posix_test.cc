// Symbolic links made by ln -s, read as reparse points whose print name is
// the link's text as written.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <sys/stat.h>

#include "ktvhd.h"
#include "links_test/file_bytes.h"
#include "links_test/posix_tools.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/environment.h"

namespace links_test {

using ktvhd_test::HaveTool;
using ktvhd_test::kNeedsTool;
using ktvhd_test::ScratchDir;
using ktvhd_test::WString;

namespace {

class SymlinkTest : public ::testing::Test {
 protected:
  WString Path(const WString& name) const { return dir_.Join(name); }

  void Ln(const WString& target, const WString& link) {
    if (!HaveTool("ln")) GTEST_SKIP() << kNeedsTool << "ln is not installed";
    std::string why;
    ASSERT_TRUE(LnSymbolic(Narrow(target), Narrow(link), &why)) << why;
  }

  ScratchDir dir_;
  KTVHD_WCHAR buffer_[261] = {};
};

TEST_F(SymlinkTest, LinksResolveAsTextLinksWithTheSameTextWould) {
  struct Case {
    WString text;      // what ln -s was given
    WString resolved;  // what ReparseLink makes of it
  };
  const Case cases[] = {
      {KT_TEXT("base.vhd"), Path(KT_TEXT("base.vhd"))},
      {KT_TEXT("sub/../base.vhd"), Path(KT_TEXT("base.vhd"))},
      {KT_TEXT("./d/base.vhd"), Path(KT_TEXT("d/base.vhd"))},
      {KT_TEXT("/e/disks/base.vhd"), KT_TEXT("/e/disks/base.vhd")},
      {Path(KT_TEXT("real.vhd")), Path(KT_TEXT("real.vhd"))},
  };
  for (const Case& c : cases) {
    const WString link = Path(KT_TEXT("x.ktl"));
    Ln(c.text, link);
    if (IsSkipped()) return;
    const DWORD attributes = GetFileAttributesW(link.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << "a symbolic link is a reparse point";

    SetLastError(12345);
    EXPECT_EQ(c.text.size(), ReadLink(link.c_str(), buffer_)) << Narrow(c.text);
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(c.text, WString(buffer_));

    EXPECT_EQ(c.resolved.size(), ReparseLink(link.c_str(), buffer_)) << Narrow(c.text);
    EXPECT_EQ(c.resolved, WString(buffer_));
    EXPECT_EQ(1, KTVHD_ReparseLink(link.c_str(), buffer_));
    EXPECT_EQ(c.resolved, WString(buffer_));

    // Equal to a text link holding the same text.
    const WString text_link = Path(KT_TEXT("t.ktl"));
    ASSERT_EQ(1, MakeLink(text_link.c_str(), c.text.c_str(), 0));
    KTVHD_WCHAR from_text[261] = {};
    ASSERT_NE(0u, ReparseLink(text_link.c_str(), from_text));
    EXPECT_EQ(WString(from_text), WString(buffer_));
    ASSERT_TRUE(DeleteFileW(link.c_str()));
  }
}

TEST_F(SymlinkTest, ALinkToADirectoryReadsAsADirectoryReparsePoint) {
  const WString folder = Path(KT_TEXT("folder"));
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const WString link = Path(KT_TEXT("dir.ktl"));
  Ln(KT_TEXT("folder"), link);
  if (IsSkipped()) return;
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
            GetFileAttributesW(link.c_str()));
  EXPECT_EQ(6u, ReadLink(link.c_str(), buffer_));
  EXPECT_EQ(folder.size(), ReparseLink(link.c_str(), buffer_));
  EXPECT_EQ(folder, WString(buffer_));
}

TEST_F(SymlinkTest, LinkTextsUpTo259CharactersAreReadAndLongerOnesRefused) {
  struct Case {
    size_t length;  // characters of the link text, an absolute path
    uint32_t count;
    DWORD error;
  };
  const Case cases[] = {
      {259, 259, ERROR_SUCCESS},
      {260, 0, ERROR_FILENAME_EXCED_RANGE},  // fits the 1062 bytes, not the buffer
      {300, 0, 234},                         // ERROR_MORE_DATA: past the 1062 bytes
  };
  for (const Case& c : cases) {
    const WString link = Path(KT_TEXT("long.ktl"));
    const WString text = KT_TEXT("/") + Repeat(KT_TEXT('l'), c.length - 1);
    Ln(text, link);
    if (IsSkipped()) return;
    buffer_[0] = KT_TEXT('#');
    EXPECT_EQ(c.count, ReadLink(link.c_str(), buffer_)) << c.length;
    EXPECT_EQ(c.error, GetLastError()) << c.length;
    if (c.count != 0) {
      EXPECT_EQ(text, WString(buffer_));
    }
    if (c.count == 0) {
      EXPECT_EQ(KT_TEXT('#'), buffer_[0]) << "buffer written on failure";
    }
    ASSERT_TRUE(DeleteFileW(link.c_str()));
  }
}

}  // namespace
}  // namespace links_test
