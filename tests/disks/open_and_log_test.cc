// Opening a disk for each operation, and the diagnostic lines of a failed
// open, over the scripted service.
#include <functional>

#include "fake_service_fixture.h"

namespace disks_test {
namespace {

using Operation = std::function<int32_t(const WCHAR* path)>;

struct OpeningOperation {
  const char* name;
  Operation run;
  DWORD accessMask;
  ULONG rwDepth;
  DWORD openFlags;  // 1: without the parent disks
};

std::vector<OpeningOperation> OpeningOperations() {
  static CStringW text;
  static GUID id;
  return {
      {"Attach", [](const WCHAR* p) { return KTVHD_Attach(p, 0, 0); }, 0x00060000, 1, 0},
      {"AttachReadOnly", [](const WCHAR* p) { return KTVHD_Attach(p, 1, 0); }, 0x00050000, 1, 0},
      {"AttachNoDriveLetter", [](const WCHAR* p) { return KTVHD_Attach(p, 0, 1); }, 0x00060000, 1,
       0},
      {"Detach", [](const WCHAR* p) { return KTVHD_Detach(p); }, 0x00040000, 1, 0},
      {"Online", [](const WCHAR* p) { return KTVHD_Online(p); }, 0x00080000, 1, 0},
      {"GetPhysicalPath", [](const WCHAR* p) { return KTVHD_GetPhysicalPath(p, text); }, 0x00080000,
       1, 0},
      {"MergeDepth0", [](const WCHAR* p) { return KTVHD_Merge(p, 0); }, 0x00200000, 1, 0},
      {"MergeDepth1", [](const WCHAR* p) { return KTVHD_Merge(p, 1); }, 0x00200000, 2, 0},
      {"MergeDepth3", [](const WCHAR* p) { return KTVHD_Merge(p, 3); }, 0x00200000, 4, 0},
      {"Compact", [](const WCHAR* p) { return KTVHD_Compact(p); }, 0x00210000, 1, 0},
      {"GetParentPath", [](const WCHAR* p) { return KTVHD_GetParentPath(p, text); }, 0x00080000, 1,
       1},
      {"SetParentPath", [](const WCHAR* p) { return KTVHD_SetParentPath(p, text); }, 0x00200000, 1,
       1},
      {"GetParentGUID", [](const WCHAR* p) { return KTVHD_GetParentGUID(p, &id); }, 0x00080000, 1,
       1},
      {"GetGUID", [](const WCHAR* p) { return KTVHD_GetGUID(p, &id); }, 0x00080000, 1, 1},
      {"SetGUID", [](const WCHAR* p) { return KTVHD_SetGUID(p, &id); }, 0x00200000, 1, 1},
  };
}

class OpenTest : public FakeServiceTest {};

TEST_F(OpenTest, EachOperationOpensAVhdWithItsAccessDepthAndParents) {
  const std::u16string path = u"/vm/disk.vhd";
  for (const auto& operation : OpeningOperations()) {
    SCOPED_TRACE(operation.name);
    fakevd::Reset();
    {
      OutputCapture capture;  // the operations' own failures are not at issue here
      operation.run(path.c_str());
    }
    const auto opens = CallsTo("OpenVirtualDisk");
    ASSERT_EQ(opens.size(), 1u);
    const auto& open = opens[0];
    EXPECT_EQ(CalledFunctions().front(), "OpenVirtualDisk");
    EXPECT_TRUE(open.pathGiven);
    EXPECT_EQ(open.path, path);
    EXPECT_EQ(open.deviceId, 2u);
    EXPECT_TRUE(SameGuid(open.vendor, kMicrosoftVendor));
    EXPECT_EQ(open.accessMask, operation.accessMask);
    EXPECT_EQ(open.flags, operation.openFlags);
    ASSERT_TRUE(open.parametersGiven);
    EXPECT_EQ(open.version, 1u);
    EXPECT_EQ(open.rwDepth, operation.rwDepth);
    EXPECT_EQ(TimesClosed(open.handle), 1u);
    EXPECT_EQ(fakevd::OpenDiskHandles(), 0u);
  }
}

// The service sees the link's target; the operation's own line names the
// caller's path; both lines reach both destinations; the open's code is the
// last-error value afterwards, for every operation.
TEST_F(OpenTest, FailedOpenThroughALinkWritesTheServiceLineThenTheCallersLine) {
  WriteTextLink(dir_.Join("child.ktl"), u"base.vhd");
  const std::u16string link = dir_.Wide("child.ktl");
  const std::u16string target = dir_.Wide("base.vhd");
  for (const auto& operation : OpeningOperations()) {
    SCOPED_TRACE(operation.name);
    fakevd::Reset();
    fakevd::Scripted().openCode = ERROR_FILE_NOT_FOUND;
    SetLastError(0);
    OutputCapture capture;
    const int32_t result = operation.run(link.c_str());
    const DWORD lastError = GetLastError();
    capture.Finish();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(lastError, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CalledFunctions(), std::vector<std::string>{"OpenVirtualDisk"});
    EXPECT_EQ(fakevd::Calls()[0].path, target);
    ExpectLines(capture, {u"[KT-VHD]OpenVirtualDisk(" + target + u") error(2)",
                          u"[KT-VHD]_KTVHD_Open(" + link + u") error"});
  }
}

struct NameCase {
  const char* name;
  const char* file;            // the caller's path, in the test folder
  const char16_t* linkText;    // written to file when set
  const char* expectedTarget;  // in the test folder; null: what the link says, verbatim
  const char16_t* verbatimTarget;
};

// Only a readable ".ktl" file, in any letter case, is replaced by its target.
TEST_F(OpenTest, NamesReachTheServiceResolvedOnlyWhenTheyAreReadableLinks) {
  const NameCase cases[] = {
      {"relative link", "a.ktl", u"base.vhd", "base.vhd", nullptr},
      {"upper-case extension", "b.KTL", u"base.vhd", "base.vhd", nullptr},
      {"link into a subfolder", "c.Ktl", u"disks/base.vhd", "disks/base.vhd", nullptr},
      {"absolute link", "d.ktl", u"/srv/images/base.vhd", nullptr, u"/srv/images/base.vhd"},
      {"missing link", "missing.ktl", nullptr, "missing.ktl", nullptr},
      {"disk name holding link text", "e.vhd", u"base.vhd", "e.vhd", nullptr},
      {"link extension not last", "f.ktl.vhd", u"base.vhd", "f.ktl.vhd", nullptr},
      {"dot-ktl folder", "g.ktl/disk.vhd", nullptr, "g.ktl/disk.vhd", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevd::Reset();
    if (c.linkText != nullptr) WriteTextLink(dir_.Join(c.file), c.linkText);
    EXPECT_EQ(KTVHD_Detach(dir_.Wide(c.file).c_str()), 1);
    const auto opens = CallsTo("OpenVirtualDisk");
    ASSERT_EQ(opens.size(), 1u);
    const std::u16string expected = c.expectedTarget != nullptr ? dir_.Wide(c.expectedTarget)
                                                                : std::u16string(c.verbatimTarget);
    EXPECT_EQ(opens[0].path, expected);
  }
}

TEST_F(OpenTest, NullPathGoesToTheServiceAsNullAndPrintsAsTheRuntimePrintsIt) {
  fakevd::Scripted().openCode = ERROR_INVALID_PARAMETER;
  GUID id = {};
  OutputCapture capture;
  EXPECT_EQ(KTVHD_GetGUID(nullptr, &id), 0);
  capture.Finish();
  ASSERT_EQ(CallsTo("OpenVirtualDisk").size(), 1u);
  EXPECT_FALSE(CallsTo("OpenVirtualDisk")[0].pathGiven);
  ExpectLines(capture,
              {u"[KT-VHD]OpenVirtualDisk((null)) error(87)", u"[KT-VHD]_KTVHD_Open((null)) error"});
}

TEST_F(OpenTest, ServiceCodesPrintInUnsignedDecimal) {
  const struct {
    DWORD code;
    const char16_t* printed;
  } cases[] = {
      {0xC03A001B, u"3225026587"},
      {0x80000000, u"2147483648"},
      {0xFFFFFFFF, u"4294967295"},
      {1, u"1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.printed));
    fakevd::Reset();
    fakevd::Scripted().openCode = c.code;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Detach(u"/vm/d.vhd"), 0);
    const DWORD lastError = GetLastError();
    capture.Finish();
    EXPECT_EQ(lastError, c.code);
    ExpectLines(capture,
                {u"[KT-VHD]OpenVirtualDisk(/vm/d.vhd) error(" + std::u16string(c.printed) + u")",
                 u"[KT-VHD]_KTVHD_Open(/vm/d.vhd) error"});
  }
}

// A line holds the 8-character prefix, at most 2039 message characters and
// its terminator: 2048 characters in all.
TEST_F(OpenTest, LongMessagesAreCutAfter2039Characters) {
  const std::u16string before = u"OpenVirtualDisk(";
  const std::u16string after = u") error(2)";
  for (size_t messageLength : {2038u, 2039u, 2040u, 5000u}) {
    SCOPED_TRACE(messageLength);
    fakevd::Reset();
    fakevd::Scripted().openCode = ERROR_FILE_NOT_FOUND;
    const size_t pathLength = messageLength - before.size() - after.size();
    const std::u16string path = u"/" + std::u16string(pathLength - 1, u'x');
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Detach(path.c_str()), 0);
    capture.Finish();

    const std::u16string serviceMessage = before + path + after;
    ASSERT_EQ(serviceMessage.size(), messageLength);
    const std::u16string serviceLine = u"[KT-VHD]" + serviceMessage.substr(0, 2039);
    const std::u16string callerLine =
        u"[KT-VHD]" + (u"_KTVHD_Open(" + path + u") error").substr(0, 2039);
    EXPECT_EQ(serviceLine.size(), messageLength < 2039 ? messageLength + 8 : 2047u);
    ExpectLines(capture, {serviceLine, callerLine});
  }
}

TEST_F(OpenTest, StandardOutputCarriesTheLineAsUtf8) {
  // Latin, the euro sign and a character outside the basic plane.
  const std::u16string path = u"/vm/d\u00efsk-\u20ac-\U0001D11E.vhd";
  fakevd::Scripted().openCode = ERROR_ACCESS_DENIED;
  OutputCapture capture;
  EXPECT_EQ(KTVHD_Online(path.c_str()), 0);
  capture.Finish();
  EXPECT_EQ(capture.standardOutput(),
            "[KT-VHD]OpenVirtualDisk(/vm/d\xC3\xAFsk-\xE2\x82\xAC-\xF0\x9D\x84\x9E.vhd) error(5)\n"
            "[KT-VHD]_KTVHD_Open(/vm/d\xC3\xAFsk-\xE2\x82\xAC-\xF0\x9D\x84\x9E.vhd) error\n");
  EXPECT_EQ(capture.debugLines(),
            (std::vector<std::u16string>{u"[KT-VHD]OpenVirtualDisk(" + path + u") error(5)",
                                         u"[KT-VHD]_KTVHD_Open(" + path + u") error"}));
}

}  // namespace
}  // namespace disks_test
