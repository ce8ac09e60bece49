// The boundary string class as host code written for the platform's CString
// uses it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ktvhd.h"

namespace {

std::u16string Text(const CStringW& s) { return std::u16string(s.GetString(), s.GetLength()); }

TEST(BoundaryStringTest, AssignmentLengthAndEmptiness) {
  CStringW s;
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(0, s.GetLength());
  EXPECT_EQ(std::u16string(), std::u16string(s.GetString()));
  s = u"\\\\.\\PhysicalDrive3";
  EXPECT_FALSE(s.IsEmpty());
  EXPECT_EQ(18, s.GetLength());
  EXPECT_EQ(std::u16string(u"\\\\.\\PhysicalDrive3"),
            std::u16string(static_cast<const char16_t*>(s)));
  s = static_cast<const char16_t*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  s = u"x";
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(0, s.GetString()[0]);
}

TEST(BoundaryStringTest, AssigningFromItsOwnTextKeepsTheText) {
  CStringW s(u"/vm/base.vhd");
  s = s.GetString() + 4;  // a tail of its own buffer
  EXPECT_EQ(std::u16string(u"base.vhd"), Text(s));
  CStringW& alias = s;
  s = alias;
  EXPECT_EQ(std::u16string(u"base.vhd"), Text(s));
}

TEST(BoundaryStringTest, CopiesAreIndependentAndMovesLeaveAnEmptyString) {
  CStringW a(u"abc");
  CStringW b(a);
  b.MakeUpper();
  EXPECT_EQ(std::u16string(u"abc"), Text(a));
  EXPECT_EQ(std::u16string(u"ABC"), Text(b));
  CStringW c(std::move(b));
  EXPECT_TRUE(b.IsEmpty());  // NOLINT: moved-from state is specified
  EXPECT_EQ(std::u16string(u"ABC"), Text(c));
  a = std::move(c);
  EXPECT_EQ(std::u16string(u"ABC"), Text(a));
  EXPECT_TRUE(a == CStringW(u"ABC"));
  EXPECT_TRUE(a != CStringW(u"ABc"));
}

TEST(BoundaryStringTest, GetBufferAndReleaseBufferWorkAsInTheClassLibrary) {
  CStringW s(u"keep");
  char16_t* buffer = s.GetBuffer(40);
  EXPECT_EQ(std::u16string(u"keep"), std::u16string(buffer)) << "content is preserved";
  const std::u16string device = u"/dev/loop7";
  for (size_t i = 0; i <= device.size(); ++i) buffer[i] = device[i];
  s.ReleaseBuffer();  // up to the first NUL
  EXPECT_EQ(device, Text(s));
  EXPECT_EQ(10, s.GetLength());

  buffer = s.GetBuffer(10);
  s.ReleaseBuffer(4);  // an explicit length
  EXPECT_EQ(std::u16string(u"/dev"), Text(s));
  EXPECT_EQ(0, s.GetString()[4]);

  CStringW empty;
  buffer = empty.GetBuffer(0);
  ASSERT_NE(nullptr, buffer);
  buffer[0] = 0;
  empty.ReleaseBuffer();
  EXPECT_TRUE(empty.IsEmpty());

  CStringW unterminated;
  buffer = unterminated.GetBuffer(3);
  buffer[0] = u'a';
  buffer[1] = u'b';
  buffer[2] = u'c';
  buffer[3] = u'd';  // the terminator slot, overwritten
  unterminated.ReleaseBuffer();
  EXPECT_EQ(3, unterminated.GetLength()) << "never longer than the buffer asked for";
}

TEST(BoundaryStringTest, CaseChangesTouchOnlyAsciiLetters) {
  CStringW s(u"01234567-89ab-CDEF-\u00e9\u00c9-z[{");
  s.MakeUpper();
  EXPECT_EQ(std::u16string(u"01234567-89AB-CDEF-\u00e9\u00c9-Z[{"), Text(s));
  s.MakeLower();
  EXPECT_EQ(std::u16string(u"01234567-89ab-cdef-\u00e9\u00c9-z[{"), Text(s));
  EXPECT_EQ(u'z', s.GetAt(22));
  EXPECT_EQ(0, s.GetAt(100));
  EXPECT_EQ(0, s.GetAt(-1));
}

}  // namespace
