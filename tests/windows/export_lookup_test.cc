// The loader finds every export of KTVHD.dll by its undecorated name, and the
// two data exports point at their extension texts.
#include <gtest/gtest.h>
#include <ktvhd.h>
#include <windows.h>

#include <string>

namespace {

struct ExportEntry {
  const char* name;
  const char* kind;
};

// Generated from export_table.txt, the table the export check also reads.
const ExportEntry kExportTable[] = {
#include "export_table.inc"
};

HMODULE Library() { return GetModuleHandleW(L"KTVHD.dll"); }

TEST(ExportLookup, EveryExportResolvesByItsUndecoratedName) {
  ASSERT_NE(nullptr, Library()) << "KTVHD.dll is not loaded";
  for (const ExportEntry& entry : kExportTable) {
    EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(Library(), entry.name)))
        << entry.name;
  }
}

TEST(ExportLookup, DataExportsPointAtTheExtensionTexts) {
  ASSERT_NE(nullptr, Library()) << "KTVHD.dll is not loaded";
  struct Case {
    const char* name;
    const wchar_t* const* imported;
    const wchar_t* text;
  };
  const Case cases[] = {{"KT_EXT_LNK", &KT_EXT_LNK, L".ktl"}, {"KT_EXT_VER", &KT_EXT_VER, L".ktv"}};
  for (const Case& c : cases) {
    auto variable = reinterpret_cast<const wchar_t* const*>(GetProcAddress(Library(), c.name));
    ASSERT_NE(nullptr, variable) << c.name;
    EXPECT_EQ(std::wstring(c.text), *variable) << c.name;
    // The import library's reference and the loader's lookup are one variable.
    EXPECT_EQ(c.imported, variable) << c.name;
  }
}

}  // namespace
