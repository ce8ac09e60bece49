// A scripted stand-in for the virtual disk service, linked under a test copy
// of libKTVHD in place of virtdisk. It exports the service's C names,
// records every argument it receives and answers what the test scripted.
//
// It also stands between the library and three calls of the base platform,
// to see what the library releases and to fail on request:
//   OutputDebugStringW  passes the text on, then sets the last-error value
//                  to kLastErrorAfterDebugOutput;
//   CloseHandle    records every handle closed; closes its own disk handles,
//                  passes others on to the base platform;
//   UuidToStringW  fails with a scripted status, else passes on;
//   malloc         (the test copy is linked with --wrap=malloc) records the
//                  size of every block the library asks for, and returns null
//                  from a scripted size on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ktvhd_platform.h"

#define FAKEVD_API __attribute__((visibility("default")))

namespace fakevd {

inline constexpr DWORD kLastErrorAfterDebugOutput = 0xDEB0;

// One call as the service saw it. Fields a call does not have stay zero.
struct ServiceCall {
  std::string function;
  HANDLE handle = nullptr;  // the handle passed in, or for opens the one returned
  bool pathGiven = false;
  std::u16string path;
  ULONG deviceId = 0;
  GUID vendor = {};
  DWORD accessMask = 0;
  DWORD flags = 0;
  ULONG providerFlags = 0;
  bool securityDescriptorGiven = false;
  bool overlappedGiven = false;
  bool parametersGiven = false;
  DWORD version = 0;  // of the parameter or information record
  ULONG rwDepth = 0;
  ULONG mergeDepth = 0;
  // CreateVirtualDisk
  GUID uniqueId = {};
  ULONGLONG maximumSize = 0;
  ULONG blockSize = 0;
  ULONG sectorSize = 0;
  bool parentGiven = false;
  std::u16string parentPath;
  bool sourceGiven = false;
  // Size and buffer arguments of the queries.
  ULONG sizeIn = 0;
  bool bufferGiven = false;
  bool sizeUsedGiven = false;
  // SetVirtualDiskInformation: the identifier or parent path sent.
  GUID identifier = {};
};

struct Script {
  DWORD openCode = 0;
  DWORD createCode = 0;
  DWORD attachCode = 0;
  DWORD detachCode = 0;
  DWORD mergeCode = 0;
  DWORD compactCode = 0;
  DWORD setInformationCode = 0;
  // Answers GetVirtualDiskPhysicalPath; unset: 55 (not attached).
  std::function<DWORD(ULONG* bytes, WCHAR* buffer)> physicalPath;
  // Answers GetVirtualDiskInformation, called with the record and its size
  // as the library passed them; unset: 50.
  std::function<DWORD(ULONG* size, GET_VIRTUAL_DISK_INFO* info)> information;
  // Answers GetStorageDependencyInformation; unset: 0xC03A0015.
  std::function<DWORD(ULONG size, STORAGE_DEPENDENCY_INFO* info, ULONG* used)> dependencies;
  RPC_STATUS uuidToStringStatus = RPC_S_OK;
  size_t failAllocationsFrom = SIZE_MAX;
};

// Forgets all calls and scripts. Fails the test process if a disk handle of
// an earlier test is still open, so a leak cannot pass into the next test.
FAKEVD_API void Reset();
FAKEVD_API Script& Scripted();
FAKEVD_API const std::vector<ServiceCall>& Calls();
FAKEVD_API const std::vector<HANDLE>& ClosedHandles();
// Disk handles given out and not yet closed.
FAKEVD_API size_t OpenDiskHandles();
// Sizes of the blocks the library asked malloc for, in order.
FAKEVD_API const std::vector<size_t>& Allocations();

}  // namespace fakevd
