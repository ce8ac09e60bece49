// The wide-text runtime calls, UTF-8 conversion and UUID text conversion.
#include <climits>
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/utf.h"
#include "scratch.h"

namespace base_test {
namespace {

// _vsnwprintf takes a va_list, so this wrapper lets the tests pass plain arguments.
int Format(char16_t* buffer, size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

TEST(VsnwprintfTest, FormatsTheConversionsTheLibraryUses) {
  char16_t out[64];
  const std::u16string line = u"[KT-VHD]Open(/vm/x.vhd) error(2)";
  EXPECT_EQ(static_cast<int>(line.size()),
            Format(out, 64, u"[KT-VHD]%s(%s) error(%u)", u"Open", u"/vm/x.vhd", 2u));
  EXPECT_EQ(line, std::u16string(out));
  const struct {
    std::u16string format;
    std::u16string expected;
    // Argument types differ from row to row, so each row brings a small function that makes its
    // own call. The lambdas capture nothing, which is what lets them convert to a plain function
    // pointer. They all pass a count of 64, so the buffer in the loop must not be smaller.
    int (*call)(char16_t*, const char16_t*);
  } table[] = {
      {u"%d", u"-42", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, -42); }},
      {u"%u", u"4294967295",
       [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 0xFFFFFFFFu); }},
      {u"%x", u"c03a0015",
       [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 0xC03A0015u); }},
      {u"%X", u"C03A0015",
       [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 0xC03A0015u); }},
      {u"%08x", u"000000ff", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 255u); }},
      {u"%c%c", u"ok", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, u'o', u'k'); }},
      {u"100%%", u"100%", [](char16_t* b, const char16_t* f) { return Format(b, 64, f); }},
      {u"%s", u"(null)",
       [](char16_t* b, const char16_t* f) {
         // The cast gives the variadic argument the pointer type that %s reads.
         return Format(b, 64, f, static_cast<const char16_t*>(nullptr));
       }},
      {u"%lu", u"7", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 7u); }},
      {u"%s", u"\u00e9t\u00e9",
       [](char16_t* b, const char16_t* f) { return Format(b, 64, f, u"\u00e9t\u00e9"); }},
      {u"%i", u"-7", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, -7); }},
      {u"%o", u"17", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 15u); }},
      {u"%p", u"00000000DEADBEEF",
       [](char16_t* b, const char16_t* f) {
         // The expected text is 16 upper-case digits with leading zeros and no 0x.
         return Format(b, 64, f, reinterpret_cast<void*>(uintptr_t{0xDEADBEEF}));
       }},
      {u"%hs|%S", u"n\u00e9|x\xff",
       [](char16_t* b, const char16_t* f) { return Format(b, 64, f, "n\xc3\xa9", "x\xff"); }},
      {u"%hc%C", u"ab", [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 'a', 'b'); }},
      {u"[%-4d|%4d|%+d|% d|%#x|%#X|%#x]", u"[5   |   5|+5| 5|0xff|0XFF|0]",
       [](char16_t* b, const char16_t* f) { return Format(b, 64, f, 5, 5, 5, 5, 255u, 255u, 0u); }},
      {u"[%*d|%*d|%.*s|%.3d|%.2s]", u"[  1|1  |ab|007|xy]",
       [](char16_t* b, const char16_t* f) {
         // A star takes its number from the arguments. Width 3 pads 1 to "  1", and width -3 means
         // left alignment and gives "1  ". Precision 2 cuts abc to "ab", while on a number a
         // precision of 3 adds zeros: 7 becomes "007".
         return Format(b, 64, f, 3, 1, -3, 1, 2, u"abc", 7, u"xyz");
       }},
      {u"%hhu %hu %llu %I64d %I32u %Iu %zu %wu",
       u"255 65535 18446744073709551615 -9000000000 4294967295 3 4 6",
       [](char16_t* b, const char16_t* f) {
         // The size prefix decides how much of the value counts: 0x1FF under %hhu keeps its low
         // byte, 255, and 0x1FFFF under %hu keeps 65535. Each argument's type must match its
         // conversion, or those after it would be read wrongly.
         return Format(b, 64, f, 0x1FFu, 0x1FFFFu, ~0ull, -9000000000ll, 0xFFFFFFFFu, size_t{3},
                       size_t{4}, 6u);
       }},
  };
  for (const auto& c : table) {
    char16_t buffer[64];
    const int n = c.call(buffer, c.format.c_str());
    // The return value is the number of characters without the terminator.
    EXPECT_EQ(static_cast<int>(c.expected.size()), n)
        << std::string(c.format.begin(), c.format.end());
    EXPECT_EQ(c.expected, std::u16string(buffer)) << std::string(c.format.begin(), c.format.end());
  }
}

// The count covers the terminator only if there is room for it. With a count of 4, "abc" is
// terminated, "abcd" fills the buffer and returns 4 without a terminator, and "abcdef" returns -1
// after its first four characters are written. Results that may lack a terminator are therefore
// compared with an explicit length.
TEST(VsnwprintfTest, TheCountLimitsTheOutputAsTheRuntimeDoes) {
  char16_t buffer[8];
  std::fill(buffer, buffer + 8, u'#');
  EXPECT_EQ(3, Format(buffer, 4, u"%s", u"abc"));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(buffer));

  std::fill(buffer, buffer + 8, u'#');
  EXPECT_EQ(4, Format(buffer, 4, u"%s", u"abcd")) << "an exact fit succeeds";
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(buffer, 4));
  EXPECT_EQ(u'#', buffer[4]) << "no terminator after an exact fit";

  std::fill(buffer, buffer + 8, u'#');
  EXPECT_EQ(-1, Format(buffer, 4, u"%s", u"abcdef"));
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(buffer, 4));
  EXPECT_EQ(u'#', buffer[4]);

  // With no room at all, the empty text still fits and returns 0, while a single character does
  // not.
  EXPECT_EQ(-1, Format(buffer, 0, u"x"));
  EXPECT_EQ(0, Format(buffer, 0, u""));

  // Widths past any int, written out or passed as an argument (INT_MIN
  // included), are cut like any other output that does not fit.
  std::fill(buffer, buffer + 8, u'#');
  // The digits exceed even a 64-bit number, so the width has to be capped while it is read and
  // must not wrap to a small value. The number is right-aligned, so the four characters that fit
  // are all padding.
  EXPECT_EQ(-1, Format(buffer, 4, u"%99999999999999999999d", 7));
  EXPECT_EQ(std::u16string(u"    "), std::u16string(buffer, 4));
  // A negative width means left alignment, so the 7 comes first and padding follows. The magnitude
  // of INT_MIN does not fit in an int, so it cannot be found by plain negation.
  EXPECT_EQ(-1, Format(buffer, 4, u"%*d", INT_MIN, 7));
  EXPECT_EQ(std::u16string(u"7   "), std::u16string(buffer, 4));
  EXPECT_EQ(-1, Format(buffer, 4, u"%.99999999999999999999d", 7));
}

TEST(VsnwprintfTest, AConversionItDoesNotKnowIsRefused) {
  char16_t buffer[8];
  std::fill(buffer, buffer + 8, u'#');
  EXPECT_EQ(-1, Format(buffer, 8, u"ab%q", 1));
  // The "ab" before the unknown conversion does not survive either: the caller gets an empty text,
  // not half a message.
  EXPECT_EQ(u'\0', buffer[0]);
  EXPECT_EQ(-1, Format(buffer, 8, u"%f", 1.0));
}

TEST(WideStringTest, CompareIgnoresLetterCase) {
  EXPECT_EQ(0, _wcsicmp(u".ktl", u".KTL"));
  EXPECT_EQ(0, _wcsicmp(u".Ktl", u".kTl"));
  EXPECT_EQ(0, _wcsicmp(u"\u00c9T\u00c9", u"\u00e9t\u00e9"));
  EXPECT_LT(_wcsicmp(u".ktl", u".ktv"), 0);
  EXPECT_GT(_wcsicmp(u".ktlx", u".KTL"), 0);
  EXPECT_LT(_wcsicmp(u"", u".ktl"), 0);
  // The two characters differ by 0x20, just as 'K' and 'k' do, so folding by that bit alone would
  // wrongly make them equal.
  EXPECT_NE(0, _wcsicmp(u"[", u"{")) << "only letters fold";
  // A null text counts as length 0 and is not read.
  EXPECT_EQ(0, lstrlenW(nullptr));
  EXPECT_EQ(4, lstrlenW(u".ktl"));
}

// The first three fields print as numbers, highest digit first, and the last eight bytes in memory
// order. That is why 0x89AB appears as 89ab while 0x10, 0x32 appear as 1032.
TEST(UuidTextTest, DataFieldsPrintAsNumbersAndTheRestByteByByte) {
  const GUID id = {0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};
  RPC_WSTR text = nullptr;
  ASSERT_EQ(RPC_S_OK, UuidToStringW(&id, &text));
  EXPECT_EQ(std::u16string(u"01234567-89ab-cdef-1032-547698badcfe"), std::u16string(text));
  // The text was allocated by the conversion and goes back through this call, which also clears
  // the caller's pointer.
  EXPECT_EQ(RPC_S_OK, RpcStringFreeW(&text));
  EXPECT_EQ(nullptr, text);

  for (std::u16string text :
       {u"01234567-89AB-CDEF-1032-547698BADCFE", u"01234567-89aB-CdEf-1032-547698bAdCfE"}) {
    GUID back = {};
    ASSERT_EQ(RPC_S_OK, UuidFromStringW(&text[0], &back)) << "either letter case, in any mix";
    // Comparing raw memory works because the fields take 4 + 2 + 2 + 8 = 16 bytes with no padding
    // between them.
    EXPECT_EQ(0, memcmp(&id, &back, sizeof(GUID)));
  }
}

// Each row breaks the form in one way: length, braces, a digit in place of a hyphen, a letter past
// f, a hyphen one place late, or a leading blank. Several still have 36 characters, so checking
// the length alone would not catch them.
TEST(UuidTextTest, OnlyTheExact36CharacterFormParses) {
  const std::u16string bad[] = {
      u"",
      u"01234567-89ab-cdef-1032-547698badcf",
      u"01234567-89ab-cdef-1032-547698badcfe0",
      u"{01234567-89ab-cdef-1032-547698badcfe}",
      u"01234567089ab-cdef-1032-547698badcfe",
      u"0123456g-89ab-cdef-1032-547698badcfe",
      u"01234567-89ab-cdef-10325-47698badcfe",
      u" 1234567-89ab-cdef-1032-547698badcfe",
  };
  for (const std::u16string& text : bad) {
    std::u16string copy = text;
    // The preset value makes a partial write visible, for instance by a parser that stores the
    // first field before it reaches a fault further on.
    GUID id = {0xAAAAAAAA, 0, 0, {}};
    EXPECT_EQ(RPC_S_INVALID_STRING_UUID, UuidFromStringW(&copy[0], &id))
        << std::string(text.begin(), text.end());
    EXPECT_EQ(0xAAAAAAAAu, id.Data1) << "a refused text must not change the identifier";
  }
}

TEST(PutwsTest, WritesUtf8AndANewlineToStandardOutput) {
  ScratchDir dir;
  const std::string capture = dir.Join("stdout");
  // Output already waiting in the buffer must go to the real standard output first, or it would
  // end up in the capture file.
  fflush(stdout);
  const int saved = dup(1);
  FILE* sink = fopen(capture.c_str(), "w");
  ASSERT_NE(nullptr, sink);
  dup2(fileno(sink), 1);
  // The results are stored and checked after the real output is back, so that a failure message
  // does not land in the capture.
  const int first = _putws(u"[KT-VHD]Open(/vm/\u00e9.vhd) error");
  const int second = _putws(u"");
  const int third = _putws(u"lone \xD800 surrogate");
  // Flushed before descriptor 1 is switched back, because text still in the buffer would otherwise
  // go to the real output and be missing from the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(sink);
  EXPECT_EQ(0, first);
  EXPECT_EQ(0, second);
  EXPECT_EQ(0, third);
  FILE* in = fopen(capture.c_str(), "rb");
  ASSERT_NE(nullptr, in);
  char text[128] = {};
  const size_t n = fread(text, 1, sizeof(text), in);
  fclose(in);
  // The empty call contributes the second newline, and the lone surrogate becomes EF BF BD, the
  // UTF-8 form of the replacement character.
  EXPECT_EQ(std::string("[KT-VHD]Open(/vm/\xC3\xA9.vhd) error\n\nlone \xEF\xBF\xBD surrogate\n"),
            std::string(text, n));
}

// Two conversions share the table: one refuses broken text, the other repairs it. In D83D D83D
// DCBE the first unit has no low half after it and is replaced by itself. The second must not be
// swallowed with it, since it forms a valid pair with DCBE.
TEST(Utf16ToUtf8Test, ALoneSurrogateFailsTheConversionOrReadsAsTheReplacementCharacter) {
  const struct {
    std::u16string text;
    bool valid;
    std::string replacing;  // what people are shown
  } cases[] = {
      {u"", true, ""},
      {u"a\u00e9\u20ac", true, "a\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F4BE", true, "\xF0\x9F\x92\xBE"},
      {u"a\xD83D", false, "a\xEF\xBF\xBD"},                            // high at the end
      {u"\xD83Dx", false, "\xEF\xBF\xBDx"},                            // high before no low
      {u"\xDCBEx", false, "\xEF\xBF\xBDx"},                            // low first
      {u"\xD83D\xD83D\xDCBE", false, "\xEF\xBF\xBD\xF0\x9F\x92\xBE"},  // then a pair
  };
  for (const auto& c : cases) {
    std::string strict;
    EXPECT_EQ(c.valid, base::Utf16ToUtf8(c.text, &strict)) << c.replacing;
    // The strict output is compared just for valid text; what it holds after a refusal is left
    // open.
    if (c.valid) {
      EXPECT_EQ(c.replacing, strict);
    }
    EXPECT_EQ(c.replacing, base::Utf16ToUtf8Replacing(c.text));
  }
}

// A count of -1 means the text ends at its terminator, which is then converted and counted too.
// The second row has 8 + 1 + 2 = 11 bytes of text, so the reported size is 12.
TEST(WideCharToMultiByteTest, WritesUtf8WithTheTerminatorForMinusOneAndReportsTheSize) {
  const struct {
    std::u16string text;
    std::string bytes;  // with the terminator
  } cases[] = {
      {u"", std::string(1, '\0')},
      {u"[KT-VHD]a\u00e9", std::string("[KT-VHD]a\xC3\xA9", 11) + '\0'},
      {u"\U0001F4BE", std::string("\xF0\x9F\x92\xBE") + '\0'},
      {u"a\xD83Dx", std::string("a\xEF\xBF\xBDx") + '\0'},  // a lone surrogate is replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const int size = static_cast<int>(c.bytes.size());
    // A null buffer of size 0 asks for the size needed without writing.
    EXPECT_EQ(size,
              WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), -1, nullptr, 0, nullptr, nullptr));
    char out[32];
    memset(out, 'X', sizeof(out));
    EXPECT_EQ(size, WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), -1, out, sizeof(out), nullptr,
                                        nullptr));
    EXPECT_EQ(c.bytes, std::string(out, static_cast<size_t>(size)));
    // The byte after the result still holds the fill, so nothing was written past the reported
    // size.
    EXPECT_EQ('X', out[size]);
    // Empty text would give a count of 0, which the call refuses as an invalid parameter.
    if (c.text.empty()) continue;
    // A count of characters takes no terminator.
    const int count = static_cast<int>(c.text.size());
    EXPECT_EQ(size - 1, WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), count, out, sizeof(out),
                                            nullptr, nullptr));
  }
}

TEST(WideCharToMultiByteTest, RefusesASmallBufferAndWhatItDoesNotOffer) {
  char out[4];
  SetLastError(0);
  // The four letters would fit, but the terminator makes five bytes.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"abcd", -1, out, 4, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  const struct {
    UINT code_page;
    DWORD flags;
    const WCHAR* text;
    int count;
  } refused[] = {{1252, 0, u"a", -1},
                 {CP_UTF8, 0x80, u"a", -1},
                 {CP_UTF8, 0, nullptr, -1},
                 {CP_UTF8, 0, u"a", 0},
                 {CP_UTF8, 0, u"a", -2}};
  // The rows try another code page, a nonzero flag, a null text, a count of 0 and a negative count
  // other than -1. The buffer has room for "a" and its terminator, so the refusals cannot come
  // from its size.
  for (const auto& r : refused) {
    SetLastError(0);
    EXPECT_EQ(0,
              WideCharToMultiByte(r.code_page, r.flags, r.text, r.count, out, 4, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
}

}  // namespace
}  // namespace base_test
