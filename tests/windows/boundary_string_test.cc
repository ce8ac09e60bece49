// The boundary string object across the DLL boundary: the host constructs
// and destroys it, the library fills it. Its members are inline on Windows,
// so each module runs its own copy; a block must go back to the runtime of
// the module that allocated it.
#include <gtest/gtest.h>
#include <ktvhd.h>
#include <string.h>
#include <windows.h>

#include <string>

namespace {

const GUID kIdentifier = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const wchar_t kIdentifierText[] = L"01234567-89AB-CDEF-0123-456789ABCDEF";

// The module whose code the release function of text's heap block is.
HMODULE ReleasingModule(const CString& text) {
  auto header = reinterpret_cast<const ktvhd_string_detail::BlockHeader*>(text.GetString()) - 1;
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(header->release), &module);
  return module;
}

TEST(BoundaryString, TextTheLibraryWritesIsReleasedThroughTheLibrary) {
  HMODULE library = GetModuleHandleW(L"KTVHD.dll");
  ASSERT_NE(nullptr, library);
  CString text;
  KTVHD_GUID2CString(&kIdentifier, text);
  ASSERT_EQ(36, text.GetLength());
  EXPECT_EQ(std::wstring(kIdentifierText), text.GetString());
  EXPECT_EQ(library, ReleasingModule(text));

  // Growing it here moves the text into a block of this program's runtime.
  text = L"a text that is longer than the thirty-six characters of an identifier";
  EXPECT_EQ(GetModuleHandleW(nullptr), ReleasingModule(text));
}

TEST(BoundaryString, TextRoundTripsThroughTheLibrary) {
  struct Case {
    const wchar_t* previous;  // what the host's object held before the call
  };
  const Case cases[] = {{L""}, {L"short"}, {L"a previous text longer than any identifier text is"}};
  for (const Case& c : cases) {
    CString text(c.previous);
    KTVHD_GUID2CString(&kIdentifier, text);
    EXPECT_EQ(std::wstring(kIdentifierText), text.GetString()) << "previous text: " << c.previous;
    GUID parsed;
    memset(&parsed, 0, sizeof parsed);
    EXPECT_EQ(1, KTVHD_CString2GUID(text, &parsed));
    EXPECT_EQ(0, memcmp(&kIdentifier, &parsed, sizeof parsed));
  }
}

TEST(BoundaryString, TextOfEitherLetterCaseInAnyMixIsAcceptedAndMalformedTextRefused) {
  struct Case {
    const wchar_t* text;
    int32_t result;
  };
  const Case cases[] = {
      {L"01234567-89ab-cdef-0123-456789abcdef", 1},   {L"01234567-89aB-CdEf-0123-456789AbcdeF", 1},
      {L"{01234567-89AB-CDEF-0123-456789ABCDEF}", 0}, {L"01234567-89AB-CDEF-0123-456789ABCDE", 0},
      {L"0123456789ABCDEF0123456789ABCDEF", 0},
  };
  for (const Case& c : cases) {
    GUID parsed = {};
    EXPECT_EQ(c.result, KTVHD_CString2GUID(CString(c.text), &parsed)) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(0, memcmp(&kIdentifier, &parsed, sizeof parsed)) << c.text;
    }
  }
}

// The members the library uses, as a host sees them in its own module.
TEST(BoundaryString, BufferWrittenInPlaceTakesTheLengthItIsReleasedWith) {
  CString text(L"abc");
  wchar_t* buffer = text.GetBuffer(520);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(std::wstring(L"abc"), buffer) << "GetBuffer keeps the text";
  wcscpy(buffer, L"\\\\.\\PhysicalDrive2");
  text.ReleaseBuffer();
  EXPECT_EQ(18, text.GetLength());
  EXPECT_EQ(std::wstring(L"\\\\.\\PhysicalDrive2"), text.GetString());

  buffer = text.GetBuffer(4);
  text.ReleaseBuffer(2);
  EXPECT_EQ(std::wstring(L"\\\\"), text.GetString());

  CString empty;
  buffer = empty.GetBuffer(0);
  ASSERT_NE(nullptr, buffer);
  buffer[0] = 0;
  empty.ReleaseBuffer();
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(BoundaryString, CaseChangesOnlyAsciiLettersAndAssignmentsKeepTheirSource) {
  CString text(L"0a-Bz\u00e9");
  EXPECT_EQ(std::wstring(L"0A-BZ\u00e9"), text.MakeUpper().GetString());
  EXPECT_EQ(std::wstring(L"0a-bz\u00e9"), text.MakeLower().GetString());

  text = text.GetString() + 3;  // a part of itself
  EXPECT_EQ(std::wstring(L"bz\u00e9"), text.GetString());
  CString copy(text);
  CString moved(static_cast<CString&&>(copy));
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_TRUE(moved == text);
  moved.Empty();
  EXPECT_EQ(0, moved.GetLength());
  EXPECT_EQ(L'\0', moved.GetString()[0]);
  EXPECT_EQ(L'z', text.GetAt(1));
  EXPECT_EQ(L'\0', text.GetAt(3));
}

}  // namespace
