// Creation, attachment and presence over the scripted service: what each
// export asks of the service, and what it makes of the answers.
#include <fcntl.h>
#include <unistd.h>

#include "fake_service_fixture.h"

namespace disks_test {
namespace {

class CreateTest : public FakeServiceTest {};

struct CreateCase {
  const char* name;
  const char* parent;              // in the test folder; null: a base disk
  const char16_t* parentLinkText;  // written to parent when set
  uint32_t sizeMB;
  ULONGLONG maximumSize;
  const char* servedParent;  // in the test folder; null: none
};

TEST_F(CreateTest, AsksForTheDiskItsArgumentsDescribe) {
  const CreateCase cases[] = {
      {"base disk of 20480 MB", nullptr, nullptr, 20480, 21474836480ull, nullptr},
      {"base disk of the largest size", nullptr, nullptr, 0xFFFFFFFFu, 4503599626321920ull,
       nullptr},
      {"base disk without a size", nullptr, nullptr, 0, 0, nullptr},
      {"parent through a link", "base.ktl", u"base.vhd", 20480, 0, "base.vhd"},
      {"parent through an upper-case link", "base.KTL", u"base.vhd", 20480, 0, "base.vhd"},
      {"parent link that cannot be read", "gone.ktl", nullptr, 20480, 0, "gone.ktl"},
      {"parent named directly", "base.vhd", nullptr, 64, 0, "base.vhd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevd::Reset();
    if (c.parentLinkText != nullptr) WriteTextLink(dir_.Join(c.parent), c.parentLinkText);
    const std::u16string parent = c.parent != nullptr ? dir_.Wide(c.parent) : u"";
    const std::u16string path = dir_.Wide("new.vhd");

    OutputCapture capture;
    EXPECT_EQ(KTVHD_Create(c.parent != nullptr ? parent.c_str() : nullptr, path.c_str(), c.sizeMB),
              1);
    capture.Finish();
    ExpectLines(capture, {});

    const auto creates = CallsTo("CreateVirtualDisk");
    ASSERT_EQ(creates.size(), 1u);
    const auto& create = creates[0];
    EXPECT_EQ(create.path, path);
    EXPECT_EQ(create.deviceId, 2u);
    EXPECT_TRUE(SameGuid(create.vendor, kMicrosoftVendor));
    EXPECT_EQ(create.accessMask, 0x003F0000u);
    EXPECT_FALSE(create.securityDescriptorGiven);
    EXPECT_EQ(create.flags, 0u);
    EXPECT_EQ(create.providerFlags, 0u);
    EXPECT_FALSE(create.overlappedGiven);
    ASSERT_TRUE(create.parametersGiven);
    EXPECT_EQ(create.version, 1u);
    EXPECT_TRUE(SameGuid(create.uniqueId, GUID{}));
    EXPECT_EQ(create.maximumSize, c.maximumSize);
    EXPECT_EQ(create.blockSize, 0u);
    EXPECT_EQ(create.sectorSize, 512u);
    EXPECT_EQ(create.parentGiven, c.servedParent != nullptr);
    if (c.servedParent != nullptr) {
      EXPECT_EQ(create.parentPath, dir_.Wide(c.servedParent));
    }
    EXPECT_FALSE(create.sourceGiven);
    EXPECT_EQ(TimesClosed(create.handle), 1u);
  }
}

TEST_F(CreateTest, NewDiskPathIsNeverResolved) {
  WriteTextLink(dir_.Join("new.ktl"), u"elsewhere.vhd");
  const std::u16string path = dir_.Wide("new.ktl");
  EXPECT_EQ(KTVHD_Create(nullptr, path.c_str(), 16), 1);
  ASSERT_EQ(CallsTo("CreateVirtualDisk").size(), 1u);
  EXPECT_EQ(CallsTo("CreateVirtualDisk")[0].path, path);
}

TEST_F(CreateTest, FailureWritesTheSizeAndResolvedParentAndLeavesTheCode) {
  WriteTextLink(dir_.Join("base.ktl"), u"base.vhd");
  const std::u16string link = dir_.Wide("base.ktl");
  const std::u16string path = dir_.Wide("child.vhd");
  const struct {
    const char* name;
    const WCHAR* parent;
    DWORD code;
    std::u16string line;
  } cases[] = {
      {"differencing", link.c_str(), ERROR_FILE_EXISTS,
       u"[KT-VHD]CreateVirtualDisk(" + path + u") with size(20480MB) and parent(" +
           dir_.Wide("base.vhd") + u") error(80)"},
      {"base", nullptr, ERROR_INVALID_PARAMETER,
       u"[KT-VHD]CreateVirtualDisk(" + path + u") with size(20480MB) and parent() error(87)"},
      {"service family code", nullptr, 0xC03A0012,
       u"[KT-VHD]CreateVirtualDisk(" + path +
           u") with size(20480MB) and parent() error(3225026578)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevd::Reset();
    fakevd::Scripted().createCode = c.code;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Create(c.parent, path.c_str(), 20480), 0);
    const DWORD lastError = GetLastError();
    capture.Finish();
    EXPECT_EQ(lastError, c.code);
    ExpectLines(capture, {c.line});
    // The service returned no handle, so nothing may be closed for it.
    if (c.parent == nullptr) {
      EXPECT_TRUE(fakevd::ClosedHandles().empty());
    }
  }
}

class AttachTest : public FakeServiceTest {};

TEST_F(AttachTest, RequestsPermanentLifetimeWithTheCallersFlags) {
  const struct {
    int32_t readOnly;
    int32_t noDriveLetter;
    DWORD accessMask;
    DWORD attachFlags;
  } cases[] = {
      {0, 0, 0x00060000, 4}, {1, 0, 0x00050000, 5},  {0, 1, 0x00060000, 6},
      {1, 1, 0x00050000, 7}, {-1, 2, 0x00050000, 7},  // any non-zero value sets a flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.readOnly << "," << c.noDriveLetter);
    fakevd::Reset();
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Attach(u"/vm/d.vhd", c.readOnly, c.noDriveLetter), 1);
    capture.Finish();
    ExpectLines(capture, {});
    EXPECT_EQ(CalledFunctions(),
              (std::vector<std::string>{"OpenVirtualDisk", "AttachVirtualDisk"}));
    EXPECT_EQ(CallsTo("OpenVirtualDisk")[0].accessMask, c.accessMask);
    const auto attach = CallsTo("AttachVirtualDisk")[0];
    EXPECT_EQ(attach.handle, OpenedDisk());
    EXPECT_EQ(attach.flags, c.attachFlags);
    EXPECT_FALSE(attach.securityDescriptorGiven);
    EXPECT_EQ(attach.providerFlags, 0u);
    ASSERT_TRUE(attach.parametersGiven);
    EXPECT_EQ(attach.version, 1u);
    EXPECT_FALSE(attach.overlappedGiven);
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

TEST_F(AttachTest, RefusedAttachNamesTheCallersPathAndLeavesTheCode) {
  WriteTextLink(dir_.Join("d.ktl"), u"d.vhd");
  const std::u16string link = dir_.Wide("d.ktl");
  fakevd::Scripted().attachCode = ERROR_ACCESS_DENIED;
  OutputCapture capture;
  EXPECT_EQ(KTVHD_Attach(link.c_str(), 0, 0), 0);
  const DWORD lastError = GetLastError();
  capture.Finish();
  EXPECT_EQ(lastError, ERROR_ACCESS_DENIED);
  ExpectLines(capture, {u"[KT-VHD]AttachVirtualDisk(" + link + u") error(5)"});
  EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
}

TEST_F(AttachTest, DetachAsksWithoutFlagsAndReportsARefusal) {
  for (DWORD code : {0u, 21u}) {
    SCOPED_TRACE(code);
    fakevd::Reset();
    fakevd::Scripted().detachCode = code;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Detach(u"/vm/d.vhd"), code == 0 ? 1 : 0);
    capture.Finish();
    ExpectLines(capture, code == 0 ? std::vector<std::u16string>{}
                                   : std::vector<std::u16string>{
                                         u"[KT-VHD]DetachVirtualDisk(/vm/d.vhd) error(21)"});
    const auto detach = CallsTo("DetachVirtualDisk");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0].handle, OpenedDisk());
    EXPECT_EQ(detach[0].flags, 0u);
    EXPECT_EQ(detach[0].providerFlags, 0u);
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

// Attached means: asked for the device path without a buffer, the service
// says the buffer is too small and names a size.
TEST_F(AttachTest, OnlineOnlyForTooSmallWithASize) {
  const struct {
    DWORD code;
    ULONG size;
    int32_t online;
  } cases[] = {
      {ERROR_INSUFFICIENT_BUFFER, 40, 1}, {ERROR_INSUFFICIENT_BUFFER, 0, 0}, {ERROR_SUCCESS, 40, 0},
      {ERROR_DEV_NOT_EXIST, 0, 0},        {ERROR_ACCESS_DENIED, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " size " << c.size);
    fakevd::Reset();
    fakevd::Scripted().physicalPath = [&c](ULONG* bytes, WCHAR*) {
      *bytes = c.size;
      return c.code;
    };
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Online(u"/vm/d.vhd"), c.online);
    capture.Finish();
    ExpectLines(capture, {});
    const auto query = CallsTo("GetVirtualDiskPhysicalPath");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].sizeIn, 0u);
    EXPECT_FALSE(query[0].bufferGiven);
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

TEST_F(AttachTest, PhysicalPathFillsTheStringWithTheDevicePath) {
  const std::u16string device = u"\\\\.\\PhysicalDrive2";
  fakevd::Scripted().physicalPath = [&device](ULONG* bytes, WCHAR* buffer) {
    const ULONG needed = static_cast<ULONG>((device.size() + 1) * sizeof(WCHAR));
    if (*bytes < needed) return static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
    memcpy(buffer, device.c_str(), needed);
    return static_cast<DWORD>(ERROR_SUCCESS);
  };
  CStringW text(u"previous content, longer than the device path");
  OutputCapture capture;
  EXPECT_EQ(KTVHD_GetPhysicalPath(u"/vm/d.vhd", text), 1);
  capture.Finish();
  ExpectLines(capture, {});
  EXPECT_EQ(std::u16string(text.GetString()), device);
  EXPECT_EQ(text.GetLength(), 18);
  const auto query = CallsTo("GetVirtualDiskPhysicalPath");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].sizeIn, 520u);
  EXPECT_TRUE(query[0].bufferGiven);
}

// Whatever fails, the string no longer holds an earlier device path.
TEST_F(AttachTest, FailedPhysicalPathReportsAndEmptiesTheString) {
  const struct {
    const char* name;
    DWORD openCode;
    std::vector<std::u16string> lines;
  } cases[] = {
      {"not attached", 0, {u"[KT-VHD]GetVirtualDiskPhysicalPath(/vm/d.vhd) error(55)"}},
      {"cannot open",
       ERROR_SHARING_VIOLATION,
       {u"[KT-VHD]OpenVirtualDisk(/vm/d.vhd) error(32)", u"[KT-VHD]_KTVHD_Open(/vm/d.vhd) error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevd::Reset();
    fakevd::Scripted().openCode = c.openCode;
    CStringW text(u"\\\\.\\PhysicalDrive7");
    OutputCapture capture;
    EXPECT_EQ(KTVHD_GetPhysicalPath(u"/vm/d.vhd", text), 0);
    capture.Finish();
    ExpectLines(capture, c.lines);
    EXPECT_TRUE(text.IsEmpty());
  }
}

class DeviceProbeTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    const int fd = open(dir_.Join("volume").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
};

// Yes only on evidence of at least one virtual disk; otherwise no, with the
// service's code as the last-error value.
TEST_F(DeviceProbeTest, AnswersFromTheDependencyEntries) {
  const struct {
    const char* name;
    DWORD code;
    ULONG entries;
    int32_t answer;
  } cases[] = {
      {"one entry", ERROR_SUCCESS, 1, 1},
      {"more entries than fit", ERROR_INSUFFICIENT_BUFFER, 1, 1},
      {"no entries", ERROR_SUCCESS, 0, 0},
      {"not a virtual disk", 0xC03A0015, 0, 0},
      {"other failure", ERROR_ACCESS_DENIED, 0, 0},
      {"other failure after writing an entry", ERROR_GEN_FAILURE, 1, 0},
  };
  const std::u16string path = dir_.Wide("volume");
  for (const auto& c : cases) {
    for (int32_t isDisk : {0, 1, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << ", disk flag " << isDisk);
      fakevd::Reset();
      fakevd::Scripted().dependencies = [&c](ULONG, STORAGE_DEPENDENCY_INFO* info, ULONG* used) {
        info->NumberEntries = c.entries;
        *used = 72;
        return c.code;
      };
      SetLastError(12345);
      OutputCapture capture;
      EXPECT_EQ(KTVHD_IsVHDDevice(path.c_str(), isDisk), c.answer);
      const DWORD lastError = GetLastError();
      capture.Finish();
      ExpectLines(capture, {});
      EXPECT_EQ(lastError, c.code);
      const auto probe = CallsTo("GetStorageDependencyInformation");
      ASSERT_EQ(probe.size(), 1u);
      EXPECT_EQ(probe[0].flags, isDisk != 0 ? 3u : 1u);
      EXPECT_EQ(probe[0].sizeIn, 72u);
      EXPECT_TRUE(probe[0].bufferGiven);
      EXPECT_EQ(probe[0].version, 2u);
      EXPECT_TRUE(probe[0].sizeUsedGiven);
      // The device was opened as an ordinary file and is closed again.
      EXPECT_EQ(TimesClosed(probe[0].handle), 1u);
    }
  }
}

TEST_F(DeviceProbeTest, PathThatCannotBeOpenedIsNotAsked) {
  OutputCapture capture;
  EXPECT_EQ(KTVHD_IsVHDDevice(dir_.Wide("no-such-volume").c_str(), 0), 0);
  const DWORD lastError = GetLastError();
  capture.Finish();
  ExpectLines(capture, {});
  EXPECT_EQ(lastError, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(fakevd::Calls().empty());
}

}  // namespace
}  // namespace disks_test
