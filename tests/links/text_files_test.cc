// Echo, Cat and Same, checked by the bytes they leave on disk and in the
// caller's buffer.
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

class TextFilesTest : public ::testing::Test {
 protected:
  WString Path(const WString& name) const { return dir_.Join(name); }
  ScratchDir dir_;
};

TEST_F(TextFilesTest, EchoWritesTwoBytesPerCharacterLittleEndianWithoutMarkOrTerminator) {
  struct Case {
    WString text;
  };
  const Case cases[] = {
      {KT_TEXT("a")},
      {KT_TEXT("base.vhd")},
      {WString(1, static_cast<KTVHD_WCHAR>(0x20AC)) + KT_TEXT("x")},  // high byte non-zero
      {Repeat(KT_TEXT('z'), 259)},
  };
  for (const Case& c : cases) {
    const WString file = Path(KT_TEXT("echo.txt"));
    SetLastError(12345);
    ASSERT_EQ(1, Echo(file.c_str(), c.text.c_str(), static_cast<int32_t>(c.text.size())));
    EXPECT_LAST_ERROR(0u);
    Bytes content;
    ASSERT_TRUE(ReadBytes(file, &content));
    EXPECT_EQ(Utf16Le(c.text), content) << "length " << c.text.size();
    EXPECT_EQ(2 * c.text.size(), content.size());
  }
}

TEST_F(TextFilesTest, EchoReplacesLongerContent) {
  const WString file = Path(KT_TEXT("link.ktl"));
  ASSERT_TRUE(WriteBytes(file, Bytes(100, 0x41)));
  ASSERT_EQ(1, Echo(file.c_str(), KT_TEXT("ab"), 2));
  Bytes content;
  ASSERT_TRUE(ReadBytes(file, &content));
  EXPECT_EQ(Utf16Le(KT_TEXT("ab")), content);
}

TEST_F(TextFilesTest, EchoRefusesCountsOutsideOneTo259AndLeavesTheFileAlone) {
  const WString text = Repeat(KT_TEXT('q'), 300);
  const int32_t counts[] = {0, -1, 260, 1000};
  const Bytes original = Utf16Le(KT_TEXT("keep me"));
  for (int32_t count : counts) {
    const WString existing = Path(KT_TEXT("existing.ktl"));
    ASSERT_TRUE(WriteBytes(existing, original));
    const WString missing = Path(KT_TEXT("missing.ktl"));
    SetLastError(0);
    EXPECT_EQ(0, Echo(existing.c_str(), text.c_str(), count)) << count;
    EXPECT_LAST_ERROR(ERROR_INVALID_USER_BUFFER) << count;
    Bytes content;
    ASSERT_TRUE(ReadBytes(existing, &content));
    EXPECT_EQ(original, content) << "a refused Echo truncated the file, count " << count;
    EXPECT_EQ(0, Echo(missing.c_str(), text.c_str(), count));
    EXPECT_FALSE(Exists(missing)) << count;
  }
}

TEST_F(TextFilesTest, EchoFailsWithTheOpenErrorInAMissingFolder) {
  const WString file = Path(KT_TEXT("no-such-folder")) + kSeparator + KT_TEXT("x.ktl");
  EXPECT_EQ(0, Echo(file.c_str(), KT_TEXT("abc"), 3));
  EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
}

TEST_F(TextFilesTest, EchoIsRefusedWhileAnotherOpenerHoldsTheFile) {
  const WString file = Path(KT_TEXT("busy.ktl"));
  const Bytes original = Utf16Le(KT_TEXT("old"));
  ASSERT_TRUE(WriteBytes(file, original));
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  EXPECT_EQ(0, Echo(file.c_str(), KT_TEXT("new"), 3));
  EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
  CloseHandle(reader);
  Bytes content;
  ASSERT_TRUE(ReadBytes(file, &content));
  EXPECT_EQ(original, content);
}

// The caller's buffer of 261 characters, pre-filled so that every byte
// Cat writes (and every one it leaves) can be seen.
struct CatBuffer {
  CatBuffer() { memset(units, 0xEE, sizeof(units)); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(units); }
  KTVHD_WCHAR units[261];
};

TEST_F(TextFilesTest, CatStoresTheTerminatorAtTheByteCountForEvenAndOddSizes) {
  const size_t sizes[] = {0, 1, 2, 5, 6, 517, 518, 519};
  for (size_t size : sizes) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(0x30 + i % 40);
    const WString file = Path(KT_TEXT("cat.bin"));
    ASSERT_TRUE(WriteBytes(file, data));
    CatBuffer buffer;
    SetLastError(12345);
    EXPECT_EQ(size, Cat(file.c_str(), buffer.units)) << size;
    EXPECT_LAST_ERROR(0u) << size;
    EXPECT_EQ(data, Bytes(buffer.bytes(), buffer.bytes() + size)) << size;
    EXPECT_EQ(0, buffer.bytes()[size]) << size;
    EXPECT_EQ(0, buffer.bytes()[size + 1]) << size;
    // After an odd count the next whole character is a NUL as well.
    if (size % 2 == 1) {
      EXPECT_EQ(0, buffer.units[(size + 1) / 2]) << size;
    }
  }
}

TEST_F(TextFilesTest, CatOfAFullWindowReturns520WithError8AndStillTerminates) {
  const size_t sizes[] = {520, 521, 4096};
  for (size_t size : sizes) {
    const WString file = Path(KT_TEXT("big.bin"));
    ASSERT_TRUE(WriteBytes(file, Bytes(size, 0x61)));
    CatBuffer buffer;
    EXPECT_EQ(520u, Cat(file.c_str(), buffer.units)) << size;
    EXPECT_LAST_ERROR(ERROR_NOT_ENOUGH_MEMORY) << size;
    EXPECT_EQ(0x61, buffer.bytes()[519]);
    EXPECT_EQ(0, buffer.units[260]) << "no terminator after a full window, size " << size;
  }
}

TEST_F(TextFilesTest, CatOfAMissingFileReturns0WithTheOpenError) {
  CatBuffer buffer;
  EXPECT_EQ(0u, Cat(Path(KT_TEXT("absent.ktl")).c_str(), buffer.units));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(0xEE, buffer.bytes()[0]) << "a failed open must not touch the buffer";
}

TEST_F(TextFilesTest, SameComparesWholeContents) {
  struct Case {
    const char* what;
    Bytes first;
    Bytes second;
    int32_t expected;
  };
  Bytes long_a(2000, 0x55);
  Bytes long_b = long_a;
  long_b[1500] = 0x56;  // differs only after the first window
  Bytes at_boundary_a(1040, 0x10);
  Bytes at_boundary_b = at_boundary_a;
  at_boundary_b[520] = 0x11;  // first byte of the second window
  const Case cases[] = {
      {"equal small", Utf16Le(KT_TEXT("x.vhd")), Utf16Le(KT_TEXT("x.vhd")), 1},
      {"both empty", {}, {}, 1},
      {"empty and not", {}, {1}, 0},
      {"same length, different byte", {1, 2, 3}, {1, 2, 4}, 0},
      {"prefix", {1, 2, 3}, {1, 2, 3, 4}, 0},
      {"equal long", long_a, long_a, 1},
      {"differ after 520 bytes", long_a, long_b, 0},
      {"differ at byte 520", at_boundary_a, at_boundary_b, 0},
      {"longer only after 520 bytes", Bytes(600, 7), Bytes(601, 7), 0},
  };
  for (const Case& c : cases) {
    const WString first = Path(KT_TEXT("first"));
    const WString second = Path(KT_TEXT("second"));
    ASSERT_TRUE(WriteBytes(first, c.first));
    ASSERT_TRUE(WriteBytes(second, c.second));
    EXPECT_EQ(c.expected, Same(first.c_str(), second.c_str())) << c.what;
    EXPECT_EQ(c.expected, Same(second.c_str(), first.c_str())) << c.what << " (swapped)";
  }
}

TEST_F(TextFilesTest, SameOfAFileWithItselfIsTrue) {
  const WString file = Path(KT_TEXT("self"));
  ASSERT_TRUE(WriteBytes(file, Bytes(700, 3)));
  EXPECT_EQ(1, Same(file.c_str(), file.c_str()));
}

TEST_F(TextFilesTest, SameIsFalseWithTheOpenErrorWhenEitherFileIsMissing) {
  const WString empty = Path(KT_TEXT("empty"));
  ASSERT_TRUE(WriteBytes(empty, {}));
  const WString missing = Path(KT_TEXT("missing"));
  const WString other_missing = Path(KT_TEXT("missing-too"));
  const WString pairs[][2] = {{missing, empty}, {empty, missing}, {missing, other_missing}};
  for (const auto& pair : pairs) {
    SetLastError(0);
    EXPECT_EQ(0, Same(pair[0].c_str(), pair[1].c_str()));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
}  // namespace links_test
