// A disk export whose open fails: result 0 and two diagnostic lines, both on
// standard output and on the debugger output, carrying the code the virtual
// disk service gave for the path.
//
// The disks named here never exist, so the service refuses every open (on
// Windows with 2, under Wine with 120, as Wine answers every valid open) and
// no export reaches a further service call, which Wine would abort on.
// KTVHD_Create is never called: its only service call is CreateVirtualDisk.
#include <gtest/gtest.h>
#include <ktvhd.h>
// The system's headers, initguid.h first, so that the service's vendor GUID
// is defined here.
#include <ktvhd_platform.h>
#include <string.h>

#include <string>
#include <vector>

#include "output_capture.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/environment.h"

namespace {

using ktvhd_test::ScratchDir;

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(c < 128 ? static_cast<char>(c) : '?');
  return narrow;
}

// The service's own answer for opening path as a VHD: the oracle for the
// code the library must report. 0 would mean the disk opened.
DWORD ServiceOpenAnswer(const wchar_t* path) {
  VIRTUAL_STORAGE_TYPE type = {VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
                               VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
  OPEN_VIRTUAL_DISK_PARAMETERS parameters;
  memset(&parameters, 0, sizeof parameters);
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.RWDepth = 1;
  HANDLE disk = INVALID_HANDLE_VALUE;
  DWORD code = OpenVirtualDisk(&type, path, VIRTUAL_DISK_ACCESS_GET_INFO,
                               OPEN_VIRTUAL_DISK_FLAG_NONE, &parameters, &disk);
  if (code == ERROR_SUCCESS) CloseHandle(disk);
  return code;
}

std::string PathText(const wchar_t* path) { return path != nullptr ? Narrow(path) : "(null)"; }

std::vector<std::string> ExpectedLines(const wchar_t* opened, const wchar_t* given, DWORD code) {
  return {"[KT-VHD]OpenVirtualDisk(" + PathText(opened) + ") error(" + std::to_string(code) + ")",
          "[KT-VHD]_KTVHD_Open(" + PathText(given) + ") error"};
}

struct Outputs {
  int32_t result;
  DWORD last_error;
  std::vector<std::string> standard_output;
  std::vector<std::string> debug_output;
};

template <typename Call>
Outputs Observe(const ScratchDir& folder, Call call) {
  Outputs outputs;
  DebugOutputCapture debug;
  StandardOutputCapture standard(folder.Join(L"stdout.txt"));
  EXPECT_TRUE(standard.active()) << "standard output could not be redirected";
  SetLastError(0);
  outputs.result = call();
  outputs.last_error = GetLastError();
  outputs.standard_output = standard.Finish();
  outputs.debug_output = debug.lines();
  return outputs;
}

const GUID kUntouched = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct DiskExport {
  const char* name;
  // Only KTVHD_Attach promises the service's code as last-error after a
  // failed open.
  bool keeps_service_code;
  int32_t (*call)(const wchar_t* path);
};

int32_t CallGetPhysicalPath(const wchar_t* path) {
  CString device;
  return KTVHD_GetPhysicalPath(path, device);
}
int32_t CallGetParentPath(const wchar_t* path) {
  CString parent(L"unchanged");
  return KTVHD_GetParentPath(path, parent);
}
int32_t CallSetParentPath(const wchar_t* path) {
  CString parent(L"parent.vhd");
  return KTVHD_SetParentPath(path, parent);
}
int32_t CallGetGUID(const wchar_t* path) {
  GUID id = kUntouched;
  int32_t result = KTVHD_GetGUID(path, &id);
  EXPECT_EQ(0, memcmp(&id, &kUntouched, sizeof id))
      << "a failed KTVHD_GetGUID wrote the identifier";
  return result;
}
int32_t CallGetParentGUID(const wchar_t* path) {
  GUID id = kUntouched;
  int32_t result = KTVHD_GetParentGUID(path, &id);
  EXPECT_EQ(0, memcmp(&id, &kUntouched, sizeof id))
      << "a failed KTVHD_GetParentGUID wrote the identifier";
  return result;
}

const DiskExport kDiskExports[] = {
    {"KTVHD_Attach", true, [](const wchar_t* p) { return KTVHD_Attach(p, 0, 0); }},
    {"KTVHD_Attach_ReadOnly_NoDriveLetter", true,
     [](const wchar_t* p) { return KTVHD_Attach(p, 1, 1); }},
    {"KTVHD_Detach", false, KTVHD_Detach},
    {"KTVHD_Online", false, KTVHD_Online},
    {"KTVHD_GetPhysicalPath", false, CallGetPhysicalPath},
    {"KTVHD_Merge", false, [](const wchar_t* p) { return KTVHD_Merge(p, 1); }},
    {"KTVHD_Compact", false, KTVHD_Compact},
    {"KTVHD_GetParentPath", false, CallGetParentPath},
    {"KTVHD_SetParentPath", false, CallSetParentPath},
    {"KTVHD_GetParentGUID", false, CallGetParentGUID},
    {"KTVHD_GetGUID", false, CallGetGUID},
    {"KTVHD_SetGUID", false, [](const wchar_t* p) { return KTVHD_SetGUID(p, &kUntouched); }},
};

// Names the cases in test output by the export they call.
void PrintTo(const DiskExport& disk_export, std::ostream* out) { *out << disk_export.name; }

class DiskOpenFailure : public ::testing::TestWithParam<DiskExport> {
 protected:
  ScratchDir folder_;
};

TEST_P(DiskOpenFailure, ReturnsZeroWithTwoLinesOnBothOutputs) {
  const DiskExport& disk_export = GetParam();
  std::wstring path = folder_.Join(L"missing.vhd");
  DWORD code = ServiceOpenAnswer(path.c_str());
  ASSERT_NE(ERROR_SUCCESS, code) << "the service opened a disk that does not exist";

  Outputs outputs = Observe(folder_, [&] { return disk_export.call(path.c_str()); });

  EXPECT_EQ(0, outputs.result);
  std::vector<std::string> expected = ExpectedLines(path.c_str(), path.c_str(), code);
  EXPECT_EQ(expected, outputs.standard_output);
  EXPECT_EQ(expected, outputs.debug_output);
  if (disk_export.keeps_service_code) {
    EXPECT_EQ(code, outputs.last_error);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOpeningExport, DiskOpenFailure, ::testing::ValuesIn(kDiskExports),
                         [](const ::testing::TestParamInfo<DiskExport>& info) {
                           return std::string(info.param.name);
                         });

// Under Wine, whose service answers every valid open with 120
// (ERROR_CALL_NOT_IMPLEMENTED), the lines carry that literal code.
TEST(DiskOpenFailureUnderWine, LinesCarryError120) {
  if (!ktvhd_test::UnderWine()) {
    GTEST_SKIP() << ktvhd_test::kNeedsWine
                 << "not running under Wine; the service's code differs on Windows";
  }
  ScratchDir folder;
  std::wstring path = folder.Join(L"missing.vhd");
  Outputs outputs = Observe(folder, [&] { return KTVHD_Attach(path.c_str(), 0, 0); });
  EXPECT_EQ(0, outputs.result);
  EXPECT_EQ(120u, outputs.last_error);
  const std::vector<std::string> expected = {
      "[KT-VHD]OpenVirtualDisk(" + Narrow(path) + ") error(120)",
      "[KT-VHD]_KTVHD_Open(" + Narrow(path) + ") error"};
  EXPECT_EQ(expected, outputs.standard_output);
  EXPECT_EQ(expected, outputs.debug_output);
}

// How the name handed to the service comes from the caller's path: a link
// name is resolved first, and an unresolvable one goes to the service as it is.
// Names are in the test's folder; null stays null.
struct NamingCase {
  const char* name;
  const wchar_t* given;  // the path KTVHD_Attach is given
  // The text of the link written at given first, or null for none; "@"
  // first makes it a full path in the folder.
  const wchar_t* link_text;
  const wchar_t* opened;  // what the service must be asked to open
};

void PrintTo(const NamingCase& naming, std::ostream* out) { *out << naming.name; }

const NamingCase kNamingCases[] = {
    {"RelativeTextLinkIsResolvedAgainstItsFolder", L"child.ktl", L"base.vhd", L"base.vhd"},
    {"AbsoluteTextLinkIsUsedAsItsText", L"child.KTL", L"@elsewhere\\base.vhd",
     L"elsewhere\\base.vhd"},
    {"UnreadableLinkIsHandedToTheServiceUnchanged", L"absent.ktl", nullptr, L"absent.ktl"},
    {"NullPathReachesTheServiceAsNull", nullptr, nullptr, nullptr},
};

class DiskOpenNaming : public ::testing::TestWithParam<NamingCase> {
 protected:
  // Null stays null; anything else is a name in the folder.
  std::wstring InFolder(const wchar_t* name) const {
    return name != nullptr ? folder_.Join(name) : std::wstring();
  }
  ScratchDir folder_;
};

TEST_P(DiskOpenNaming, TheServiceIsAskedForTheResolvedName) {
  const NamingCase& naming = GetParam();
  const std::wstring given = InFolder(naming.given);
  const std::wstring opened = InFolder(naming.opened);
  const wchar_t* given_path = naming.given != nullptr ? given.c_str() : nullptr;
  const wchar_t* opened_path = naming.opened != nullptr ? opened.c_str() : nullptr;
  if (naming.link_text != nullptr) {
    const std::wstring text =
        naming.link_text[0] == L'@' ? folder_.Join(naming.link_text + 1) : naming.link_text;
    ASSERT_EQ(1, MakeLink(given_path, text.c_str(), 0));
  }
  DWORD code = ServiceOpenAnswer(opened_path);
  ASSERT_NE(ERROR_SUCCESS, code) << "the service opened a disk that does not exist";
  Outputs outputs = Observe(folder_, [&] { return KTVHD_Attach(given_path, 0, 0); });
  EXPECT_EQ(0, outputs.result);
  EXPECT_EQ(code, outputs.last_error);
  std::vector<std::string> expected = ExpectedLines(opened_path, given_path, code);
  EXPECT_EQ(expected, outputs.standard_output);
  EXPECT_EQ(expected, outputs.debug_output);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskOpenNaming, ::testing::ValuesIn(kNamingCases),
                         [](const ::testing::TestParamInfo<NamingCase>& info) {
                           return std::string(info.param.name);
                         });

// The device probe needs no disk service call Wine lacks: a plain file is
// not backed by a virtual disk, and a missing one cannot be probed.
TEST(DeviceProbe, PlainOrMissingFileIsNotAVirtualDiskDevice) {
  ScratchDir folder;
  std::wstring plain = folder.Join(L"plain.txt");
  ASSERT_EQ(1, Echo(plain.c_str(), L"not a disk", 10));
  std::wstring missing = folder.Join(L"missing.bin");
  for (int32_t is_disk : {0, 1}) {
    EXPECT_EQ(0, KTVHD_IsVHDDevice(plain.c_str(), is_disk)) << "disk flag " << is_disk;
    EXPECT_EQ(0, KTVHD_IsVHDDevice(missing.c_str(), is_disk)) << "disk flag " << is_disk;
  }
}

}  // namespace
