// The engine's own vocabulary: its errno table (the numbers a failed file
// call's errno becomes, the same as the POSIX base's table, which
// tests/base holds to this one) and its strict UTF-16 conversion of the
// names and locator texts it writes and reads. Built on both faces.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "utf16.h"
#include "vhd/status.h"

namespace vhd {
namespace {

TEST(StatusFromErrnoTest, MapsEachErrnoToThePlatformsNumber) {
  const struct {
    int err;
    uint32_t expected;
  } cases[] = {
      {0, 0},           {ENOENT, 2},   {EACCES, 5},       {EPERM, 5},
      {EISDIR, 5},      {EEXIST, 80},  {ENOSPC, 112},     {ENAMETOOLONG, 206},
      {ENOTDIR, 267},   {EBUSY, 170},  {EROFS, 19},       {EIO, 1117},
      {EMFILE, 4},      {ENFILE, 4},   {ENOMEM, 8},       {EINVAL, 87},
      {ENOTEMPTY, 145}, {ELOOP, 1921}, {ENOTSUP, 50},     {EXDEV, 17},
      {EAGAIN, 33},     {EBADF, 6},    {EFBIG, 112},      {ETXTBSY, 170},
      {EOPNOTSUPP, 50}, {ENOSYS, 50},  {EWOULDBLOCK, 33}, {EFAULT, 998},
      {ENXIO, 55},      {ENODEV, 55},  {ETIMEDOUT, 1460}, {EINTR, 995},
      {EMLINK, 1142},   {EPIPE, 109},  {ERANGE, 534},     {EOVERFLOW, 534},
      {EDOM, 31},
#ifdef EDQUOT  // not in the Windows C runtime
      {EDQUOT, 112},
#endif
#ifdef EHOSTDOWN
      {EHOSTDOWN, 31},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusCode(StatusFromErrno(c.err)), c.expected) << "errno " << c.err;
  }
}

TEST(StatusTest, PrintsAsItsNumber) {
  EXPECT_EQ(::testing::PrintToString(kSharingViolation), "32");
  EXPECT_EQ(::testing::PrintToString(kDriveFooterMissing), std::to_string(0xC03A0001u));
}

TEST(Utf16Test, ConvertsValidTextBothWays) {
  const struct {
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {u"", ""},
      {u"base.vhd", "base.vhd"},
      {u"C:\\disks\\\u00e9t\u00e9.vhd", "C:\\disks\\\xc3\xa9t\xc3\xa9.vhd"},  // two-byte forms
      {u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"},                          // three-byte forms
      {u"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair, four bytes
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},  // the last code point
  };
  for (const auto& c : cases) {
    std::string narrow;
    ASSERT_TRUE(Utf16ToUtf8(c.wide, &narrow)) << c.narrow;
    EXPECT_EQ(narrow, c.narrow);
    std::u16string wide;
    ASSERT_TRUE(Utf8ToUtf16(c.narrow, &wide)) << c.narrow;
    EXPECT_EQ(wide, c.wide) << c.narrow;
  }
}

TEST(Utf16Test, RefusesWhatIsNotText) {
  const std::u16string bad_wide[] = {
      std::u16string(1, u'\xD800'),           // a lone high surrogate
      std::u16string(1, u'\xDC00'),           // a lone low surrogate
      std::u16string{u'a', u'\xD83D', u'b'},  // a high one not followed by a low one
      std::u16string{u'\xDE00', u'\xD83D'},   // a pair in the wrong order
  };
  for (const auto& text : bad_wide) {
    std::string narrow;
    EXPECT_FALSE(Utf16ToUtf8(text, &narrow)) << text.size() << " units";
  }
  const std::string bad_narrow[] = {
      "\x80",              // a continuation byte first
      "\xc3",              // cut short
      "\xe2\x82",          // cut short
      "\xc3\x28",          // a second byte that does not continue
      "\xc0\xaf",          // an overlong '/'
      "\xe0\x80\xaf",      // an overlong '/' in three bytes
      "\xed\xa0\x80",      // a surrogate written as UTF-8
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xff",              // no UTF-8 byte at all
  };
  for (const auto& text : bad_narrow) {
    std::u16string wide;
    EXPECT_FALSE(Utf8ToUtf16(text, &wide)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vhd
