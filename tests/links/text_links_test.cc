// Text links: MakeLink without the junction flag, ReadLink, ReparseLink and
// KTVHD_ReparseLink on them.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <string.h>

#include "ktvhd.h"
#include "links_test/file_bytes.h"
#include "links_test/last_error.h"
#include "ktvhd_test/scratch_dir.h"

namespace links_test {

using ktvhd_test::kSeparator;
using ktvhd_test::ScratchDir;
using ktvhd_test::WString;

namespace {

// Relative texts are written with the platform's separator.
WString Relative(const WString& text) {
  WString out = text;
  for (KTVHD_WCHAR& c : out) {
    if (c == KT_TEXT('/')) c = kSeparator;
  }
  return out;
}

// An absolute path of 17 characters that exists nowhere.
WString AbsoluteElsewhere() {
  return kSeparator == KT_TEXT('/') ? WString(KT_TEXT("/e/disks/base.vhd"))
                                    : WString(KT_TEXT("E:\\disks\\base.vhd"));
}

WString Parent(const WString& path) { return path.substr(0, path.rfind(kSeparator)); }

class TextLinksTest : public ::testing::Test {
 protected:
  WString Path(const WString& name) const { return dir_.Join(name); }
  ScratchDir dir_;
  KTVHD_WCHAR buffer_[261] = {};
};

TEST_F(TextLinksTest, MakeLinkRefusesAnEmptyTargetWithoutCreatingAFile) {
  const WString link = Path(KT_TEXT("empty.ktl"));
  const KTVHD_WCHAR* targets[] = {KT_TEXT(""), nullptr};
  for (const KTVHD_WCHAR* target : targets) {
    EXPECT_EQ(0, MakeLink(link.c_str(), target, 0));
    EXPECT_FALSE(Exists(link));
  }
}

TEST_F(TextLinksTest, MakeLinkRefusesATargetOf260OrMoreCharacters) {
  const WString link = Path(KT_TEXT("long.ktl"));
  for (size_t length : {260u, 400u}) {
    EXPECT_EQ(0, MakeLink(link.c_str(), Repeat(KT_TEXT('t'), length).c_str(), 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_USER_BUFFER);
    EXPECT_FALSE(Exists(link));
  }
}

TEST_F(TextLinksTest, MakeLinkStoresTheTargetUnchangedAndReadLinkCountsItsBytes) {
  const WString targets[] = {KT_TEXT("base.vhd"), Relative(KT_TEXT("../x/./y.vhd")),
                             AbsoluteElsewhere(), Repeat(KT_TEXT('n'), 259)};
  for (const WString& target : targets) {
    const WString link = Path(KT_TEXT("child.ktl"));
    ASSERT_EQ(1, MakeLink(link.c_str(), target.c_str(), 0));
    Bytes content;
    ASSERT_TRUE(ReadBytes(link, &content));
    EXPECT_EQ(Utf16Le(target), content);
    memset(buffer_, 0x55, sizeof(buffer_));
    EXPECT_EQ(2 * target.size(), ReadLink(link.c_str(), buffer_));
    EXPECT_EQ(target, WString(buffer_));
  }
}

TEST_F(TextLinksTest, ReadLinkOfAMissingPathFails) {
  EXPECT_EQ(0u, ReadLink(Path(KT_TEXT("nothing.ktl")).c_str(), buffer_));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

TEST_F(TextLinksTest, ReadingATextLinkOf520BytesOrMoreFailsWithError8) {
  for (size_t size : {520u, 521u, 2048u}) {
    const WString link = Path(KT_TEXT("huge.ktl"));
    ASSERT_TRUE(WriteBytes(link, Bytes(size, 0x68)));
    SetLastError(0);
    EXPECT_EQ(0u, ReadLink(link.c_str(), buffer_)) << size;
    EXPECT_LAST_ERROR(ERROR_NOT_ENOUGH_MEMORY) << size;
    SetLastError(0);
    EXPECT_EQ(0u, ReparseLink(link.c_str(), buffer_)) << size;
    EXPECT_LAST_ERROR(ERROR_NOT_ENOUGH_MEMORY) << size;
  }
}

TEST_F(TextLinksTest, ReparseLinkResolvesRelativeTextsAgainstTheLinksFolder) {
  struct Case {
    WString text;
    WString expected;
  };
  const WString folder = dir_.wide_path();
  const Case cases[] = {
      {KT_TEXT("base.vhd"), Path(KT_TEXT("base.vhd"))},
      {Relative(KT_TEXT("sub/base.vhd")), Path(Relative(KT_TEXT("sub/base.vhd")))},
      {Relative(KT_TEXT("./base.vhd")), Path(KT_TEXT("base.vhd"))},
      {Relative(KT_TEXT("../up.vhd")), Parent(folder) + kSeparator + KT_TEXT("up.vhd")},
      {Relative(KT_TEXT("a/../b.vhd")), Path(KT_TEXT("b.vhd"))},
  };
  for (const Case& c : cases) {
    const WString link = Path(KT_TEXT("child.ktl"));
    ASSERT_EQ(1, MakeLink(link.c_str(), c.text.c_str(), 0));
    EXPECT_EQ(c.expected.size(), ReparseLink(link.c_str(), buffer_));
    EXPECT_EQ(c.expected, WString(buffer_));
  }
}

TEST_F(TextLinksTest, ReparseLinkReturnsAnAbsoluteTextUnchangedWithItsByteCount) {
  const WString link = Path(KT_TEXT("child.ktl"));
  ASSERT_EQ(1, MakeLink(link.c_str(), AbsoluteElsewhere().c_str(), 0));
  EXPECT_EQ(34u, ReparseLink(link.c_str(), buffer_));
  EXPECT_EQ(AbsoluteElsewhere(), WString(buffer_));
}

TEST_F(TextLinksTest, ReparseLinkMayResolveIntoTheBufferHoldingTheLinkPath) {
  const WString link = Path(KT_TEXT("child.ktl"));
  ASSERT_EQ(1, MakeLink(link.c_str(), KT_TEXT("base.vhd"), 0));
  memcpy(buffer_, link.c_str(), (link.size() + 1) * sizeof(KTVHD_WCHAR));
  EXPECT_EQ(Path(KT_TEXT("base.vhd")).size(), ReparseLink(buffer_, buffer_));
  EXPECT_EQ(Path(KT_TEXT("base.vhd")), WString(buffer_));
}

TEST_F(TextLinksTest, ReparseLinkRefusesAJoinedPathOver259Characters) {
  const WString link = Path(KT_TEXT("child.ktl"));
  const size_t room = 259 - (dir_.wide_path().size() + 1);  // characters left for the text
  ASSERT_LT(dir_.wide_path().size(), 200u) << "scratch folder path too long for this test";

  ASSERT_EQ(1, MakeLink(link.c_str(), Repeat(KT_TEXT('r'), room).c_str(), 0));
  EXPECT_EQ(259u, ReparseLink(link.c_str(), buffer_)) << "exactly 259 characters fit";

  ASSERT_EQ(1, MakeLink(link.c_str(), Repeat(KT_TEXT('r'), room + 1).c_str(), 0));
  SetLastError(0);
  EXPECT_EQ(0u, ReparseLink(link.c_str(), buffer_));
  EXPECT_LAST_ERROR(ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(TextLinksTest, KtvhdReparseLinkResolvesOnlyTheLinkExtensionInAnyCase) {
  for (const KTVHD_WCHAR* name : {KT_TEXT("a.ktl"), KT_TEXT("b.KTL"), KT_TEXT("c.Ktl")}) {
    const WString link = Path(name);
    ASSERT_EQ(1, MakeLink(link.c_str(), KT_TEXT("disk.vhd"), 0));
    memset(buffer_, 0, sizeof(buffer_));
    EXPECT_EQ(1, KTVHD_ReparseLink(link.c_str(), buffer_)) << link.c_str();
    EXPECT_EQ(Path(KT_TEXT("disk.vhd")), WString(buffer_));
  }
}

TEST_F(TextLinksTest, KtvhdReparseLinkIgnoresOtherNamesWithoutTouchingTheFileSystem) {
  // None of these exist: any look at the file system would change the
  // last-error value, and the buffer stays as it was.
  const WString missing = Path(KT_TEXT("missing")) + kSeparator;
  const WString names[] = {missing + KT_TEXT("disk.vhd"), missing + KT_TEXT("disk"),
                           missing + KT_TEXT("disk.ktl.vhd"), missing + KT_TEXT("disk.ktlx"),
                           Path(KT_TEXT("dir.ktl")) + kSeparator + KT_TEXT("disk")};
  for (const WString& name : names) {
    SetLastError(4242);
    buffer_[0] = KT_TEXT('#');
    EXPECT_EQ(0, KTVHD_ReparseLink(name.c_str(), buffer_));
    EXPECT_LAST_ERROR(4242u);
    EXPECT_EQ(KT_TEXT('#'), buffer_[0]);
  }
  SetLastError(4242);
  EXPECT_EQ(0, KTVHD_ReparseLink(nullptr, buffer_));
  EXPECT_LAST_ERROR(4242u);
}

TEST_F(TextLinksTest, KtvhdReparseLinkOfAMissingLinkFails) {
  EXPECT_EQ(0, KTVHD_ReparseLink(Path(KT_TEXT("gone.ktl")).c_str(), buffer_));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace links_test
