// Differencing chains: KTVHD_Merge, KTVHD_Compact, KTVHD_GetParentPath,
// KTVHD_SetParentPath.
#include <string.h>

#include "ktvhd.h"
#include "disks/diagnostics.h"
#include "disks/disk_open.h"
#include "disks/messages.h"
#include "disks/owned.h"

namespace {

constexpr DWORD kOpenDepth = 1;
constexpr DWORD kWithParents = 0;
constexpr DWORD kWithoutParents = 1;

// Parent-location answer: the 32-bit parent-resolved flag at byte 8, wide
// text from byte 12 (the parent's path when resolved, else a list of
// candidate locations, of which the first is taken).
constexpr size_t kParentLocationTextOffset = 12;
// The status reported for an answer that names no parent at all.
constexpr DWORD kNoParentLocation = 0xFFFFFFFF;

// Fetches the variable-sized parent-location answer into a block of the size
// the first query asked for and puts its text into parent. Returns the code
// that decides the result; writes the lines of the second query's failures.
DWORD ReadParentLocation(HANDLE disk, ULONG answerBytes, const WCHAR* path, KTVHD_CString& parent) {
  // The block reaches at least as far as the fixed record and carries one
  // zero character past the service's bytes, so the text read from byte 12
  // ends inside it whatever the service wrote. The service is told only
  // the size it asked for.
  const size_t recordBytes =
      answerBytes < sizeof(GET_VIRTUAL_DISK_INFO) ? sizeof(GET_VIRTUAL_DISK_INFO) : answerBytes;
  const size_t blockBytes = recordBytes + sizeof(WCHAR);
  ktvhd::HeapBlock block(blockBytes);
  if (!block.IsAllocated()) return ERROR_NOT_ENOUGH_MEMORY;
  memset(block.Data() + answerBytes, 0, blockBytes - answerBytes);

  auto* answer = reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(block.Data());
  answer->Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
  ULONG size = answerBytes;
  DWORD code = GetVirtualDiskInformation(disk, &size, answer, nullptr);
  if (code == ERROR_SUCCESS) {
    parent = reinterpret_cast<const WCHAR*>(block.Data() + kParentLocationTextOffset);
    if (parent.IsEmpty()) {
      code = kNoParentLocation;
      _KTVHD_Log(ktvhd::messages::kNoParentLocation, path, answer->ParentLocation.ParentResolved);
    }
  } else if (code != ERROR_VHD_INVALID_TYPE) {
    _KTVHD_Log(ktvhd::messages::kGetInformationError, path, code);
  }
  return code;
}

}  // namespace

int32_t KTVHD_Merge(const KTVHD_WCHAR* path, uint32_t depth) {
  // The child and every level merged into must be writable: one more level
  // than the merge depth.
  ktvhd::ScopedHandle disk(_KTVHD_Open(path, VIRTUAL_DISK_ACCESS_METAOPS, depth + 1, kWithParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  MERGE_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = MERGE_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.MergeDepth = depth;
  const DWORD code =
      MergeVirtualDisk(disk.get(), MERGE_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kMergeError, path, code);
  }
  return 1;
}

int32_t KTVHD_Compact(const KTVHD_WCHAR* path) {
  ktvhd::ScopedHandle disk(_KTVHD_Open(
      path, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO, kOpenDepth, kWithParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  // Attached read-only for the compaction only: without permanent lifetime
  // the attachment ends when the handle is closed. The compaction does not
  // depend on it, so a failure is reported and the work goes on.
  ATTACH_VIRTUAL_DISK_PARAMETERS attachParameters = {};
  attachParameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  const DWORD attachCode = AttachVirtualDisk(
      disk.get(), nullptr,
      static_cast<ATTACH_VIRTUAL_DISK_FLAG>(ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY |
                                            ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER),
      0, &attachParameters, nullptr);
  if (attachCode != ERROR_SUCCESS) _KTVHD_Log(ktvhd::messages::kAttachError, path, attachCode);

  COMPACT_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  const DWORD code =
      CompactVirtualDisk(disk.get(), COMPACT_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kCompactError, path, code);
  }
  return 1;
}

int32_t KTVHD_GetParentPath(const KTVHD_WCHAR* path, KTVHD_CString& parent) {
  // Without the parents, so a parent that has gone missing still lets the
  // child tell where it last was.
  ktvhd::ScopedHandle disk(
      _KTVHD_Open(path, VIRTUAL_DISK_ACCESS_GET_INFO, kOpenDepth, kWithoutParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  DWORD code;
  try {
    // The fixed record is too small for all but the shortest locations; its
    // query yields the size of the whole answer.
    GET_VIRTUAL_DISK_INFO probe = {};
    probe.Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
    ULONG answerBytes = sizeof(probe);
    code = GetVirtualDiskInformation(disk.get(), &answerBytes, &probe, nullptr);
    if (code == ERROR_SUCCESS || code == ERROR_INSUFFICIENT_BUFFER) {
      code = ReadParentLocation(disk.get(), answerBytes, path, parent);
    } else if (code == ERROR_VHD_INVALID_TYPE) {
      // Not a differencing disk: the base of its chain.
      _KTVHD_Log(ktvhd::messages::kBaseOfChain, path);
      parent.Empty();
    } else {
      _KTVHD_Log(ktvhd::messages::kGetInformationError, path, code);
    }
  } catch (...) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  disk.Close();
  SetLastError(code);
  return code == ERROR_SUCCESS ? 1 : 0;
}

int32_t KTVHD_SetParentPath(const KTVHD_WCHAR* path, const KTVHD_CString& parent) {
  ktvhd::ScopedHandle disk(
      _KTVHD_Open(path, VIRTUAL_DISK_ACCESS_METAOPS, kOpenDepth, kWithoutParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  // The text goes to the service as given: a link name is not resolved here.
  SET_VIRTUAL_DISK_INFO information = {};
  information.Version = SET_VIRTUAL_DISK_INFO_PARENT_PATH;
  information.ParentFilePath = parent.GetString();
  const DWORD code = SetVirtualDiskInformation(disk.get(), &information);
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kSetInformationError, path, code);
  }
  return 1;
}
