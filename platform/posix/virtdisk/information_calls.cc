// GetVirtualDiskInformation and SetVirtualDiskInformation.
//
// Answer records (GET_VIRTUAL_DISK_INFO, x64): the version at byte 0, the
// answer from byte 8. The parent location answer is variable-sized: the
// resolved flag at byte 8 and wide text from byte 12 (one path when
// resolved, else a list of NUL-terminated paths closed by an empty one).
#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/handle_table.h"
#include "base/utf.h"
#include "ktvhd_platform.h"
#include "call_guard.h"
#include "disk_handle.h"
#include "engine_status.h"
#include "disk_identifier.h"
#include "raw_value.h"

namespace virtdisk {

namespace {

// Every size and copy in GetInformation counts from these two offsets. The text starts four bytes
// after the answer because the BOOL for "resolved" lies between them.
constexpr ULONG kAnswerOffset = offsetof(GET_VIRTUAL_DISK_INFO, Size);
constexpr ULONG kLocationTextOffset =
    offsetof(GET_VIRTUAL_DISK_INFO, ParentLocation.ParentLocationBuffer);
static_assert(kAnswerOffset == 8 && kLocationTextOffset == 12, "x64 record layout");

// The wide text of a parent location answer, terminators included.
DWORD ParentLocationText(DiskHandle& disk, BOOL* resolved, std::u16string* text) {
  vhd::Chain& chain = disk.chain();
  text->clear();
  std::u16string wide;
  // Level 0 is the disk itself and level 1 its direct parent. A chain opened without parents has
  // no level 1 to name, so it falls through to the candidate list.
  if (chain.parents_open() && chain.level_count() > 1) {
    *resolved = TRUE;
    if (!base::Utf8ToUtf16(chain.level(1).path(), &wide)) return ERROR_INVALID_NAME;
    *text = wide;
    text->push_back(u'\0');
    return ERROR_SUCCESS;
  }
  *resolved = FALSE;
  std::vector<std::string> candidates;
  DWORD status = ErrorOf(chain.ParentCandidates(&candidates));
  if (status != ERROR_SUCCESS) return status;
  for (const std::string& candidate : candidates) {
    // A candidate that does not convert is left out and the list goes on, whereas the single path
    // of an open parent fails the call above.
    if (!base::Utf8ToUtf16(candidate, &wide)) continue;
    *text += wide;
    text->push_back(u'\0');
  }
  // The closing empty string. Candidates "a" and "bc" give a, NUL, b, c, NUL, NUL: six units, 12
  // bytes. With no usable candidate the text is this one NUL.
  text->push_back(u'\0');
  return ERROR_SUCCESS;
}

// Works in two passes over the version: the first computes the size the answer needs, the second
// writes it. Between them the caller's size is checked, so a buffer that is too small gets no
// partial answer. The parent text is built in the first pass because its length decides the size.
DWORD GetInformation(HANDLE handle, PULONG size, PGET_VIRTUAL_DISK_INFO info, PULONG used) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  // Only the version field has to fit at this point, since nothing else of the record is read. The
  // full size depends on that version and is checked further down.
  if (size == nullptr || info == nullptr || *size < sizeof(info->Version)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Shared, so queries can run side by side, while SetInformation takes the same mutex
  // exclusively. It is held to the end so that the size and the answer describe the same state of
  // the chain.
  std::shared_lock<std::shared_mutex> lock(disk->mutex());
  vhd::Chain& chain = disk->chain();
  vhd::Image& child = chain.level(0);
  bool has_parent = child.differencing();

  ULONG needed = 0;
  BOOL resolved = FALSE;
  std::u16string location;
  const DWORD version = RawValue(info->Version);
  switch (version) {
    case GET_VIRTUAL_DISK_INFO_SIZE:
      needed = kAnswerOffset + sizeof(info->Size);
      break;
    case GET_VIRTUAL_DISK_INFO_IDENTIFIER:
      // Counts only the chosen answer, not the whole union: 8 bytes before it plus 16 for the GUID
      // make 24.
      needed = kAnswerOffset + sizeof(GUID);
      break;
    case GET_VIRTUAL_DISK_INFO_PARENT_LOCATION: {
      if (!has_parent) return ERROR_VHD_INVALID_TYPE;
      DWORD status = ParentLocationText(*disk, &resolved, &location);
      if (status != ERROR_SUCCESS) return status;
      // The size already includes the terminators. A resolved path of 10 units is held as 11, so
      // 12 + 22 = 34 bytes are needed.
      needed = kLocationTextOffset + static_cast<ULONG>(location.size() * sizeof(WCHAR));
      break;
    }
    case GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER:
      if (!has_parent) return ERROR_VHD_INVALID_TYPE;
      needed = kAnswerOffset + sizeof(GUID);
      break;
    case GET_VIRTUAL_DISK_INFO_PARENT_TIMESTAMP:
      if (!has_parent) return ERROR_VHD_INVALID_TYPE;
      needed = kAnswerOffset + sizeof(ULONG);
      break;
    case GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE:
      needed = kAnswerOffset + sizeof(VIRTUAL_STORAGE_TYPE);
      break;
    case GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE:
      needed = kAnswerOffset + sizeof(ULONG);
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  // The needed size goes back through size only here, so a caller can allocate that much and ask
  // again. On success size stays as it was and the figure goes to used.
  if (*size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }

  switch (version) {
    case GET_VIRTUAL_DISK_INFO_SIZE: {
      uint64_t physical = 0;
      // Asked before any field is written, so a failure leaves the caller's record untouched.
      DWORD status = ErrorOf(child.GetPhysicalSize(&physical));
      if (status != ERROR_SUCCESS) return status;
      info->Size.VirtualSize = child.virtual_size();
      info->Size.PhysicalSize = physical;
      info->Size.BlockSize = child.block_size();
      info->Size.SectorSize = vhd::kSectorSize;
      break;
    }
    case GET_VIRTUAL_DISK_INFO_IDENTIFIER:
      info->Identifier = GuidFromUniqueId(child.unique_id());
      break;
    case GET_VIRTUAL_DISK_INFO_PARENT_LOCATION:
      info->ParentLocation.ParentResolved = resolved;
      // Copied by byte offset because the text runs on past the declared end of the record's
      // buffer field. The check against needed, computed from this same string, keeps the copy
      // within the size the caller gave.
      std::memcpy(reinterpret_cast<uint8_t*>(info) + kLocationTextOffset, location.data(),
                  location.size() * sizeof(WCHAR));
      break;
    case GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER:
      info->ParentIdentifier = GuidFromUniqueId(child.header().parent_unique_id);
      break;
    case GET_VIRTUAL_DISK_INFO_PARENT_TIMESTAMP:
      info->ParentTimestamp = child.header().parent_timestamp;
      break;
    case GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE:
      info->VirtualStorageType.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
      info->VirtualStorageType.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
      break;
    case GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE:
      info->ProviderSubtype = static_cast<ULONG>(child.type());
      break;
    // Not reached: the first switch has returned for every version not listed here.
    default:
      break;
  }
  if (used != nullptr) *used = needed;
  return ERROR_SUCCESS;
}

// Takes the lock exclusively because both settings change the chain that GetInformation reads
// under the shared lock. The engine's status is the answer in either case.
DWORD SetInformation(HANDLE handle, PSET_VIRTUAL_DISK_INFO info) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::shared_mutex> lock(disk->mutex());
  switch (RawValue(info->Version)) {
    case SET_VIRTUAL_DISK_INFO_PARENT_PATH: {
      if (info->ParentFilePath == nullptr) return ERROR_INVALID_PARAMETER;
      std::string parent;
      if (!base::PathToUtf8(info->ParentFilePath, &parent)) return ERROR_INVALID_NAME;
      // A path that is empty after conversion gets the same answer as a missing one, not the one
      // for a malformed name.
      if (parent.empty()) return ERROR_INVALID_PARAMETER;
      return ErrorOf(disk->chain().SetParentPath(parent));
    }
    case SET_VIRTUAL_DISK_INFO_IDENTIFIER:
      return ErrorOf(disk->chain().SetUniqueId(UniqueIdFromGuid(info->UniqueIdentifier)));
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

}  // namespace virtdisk

extern "C" {

KTVHD_PLATFORM_API DWORD WINAPI GetVirtualDiskInformation(HANDLE VirtualDiskHandle,
                                                          PULONG VirtualDiskInfoSize,
                                                          PGET_VIRTUAL_DISK_INFO VirtualDiskInfo,
                                                          PULONG SizeUsed) {
  return virtdisk::WithoutExceptions([&] {
    return virtdisk::GetInformation(VirtualDiskHandle, VirtualDiskInfoSize, VirtualDiskInfo,
                                    SizeUsed);
  });
}

KTVHD_PLATFORM_API DWORD WINAPI SetVirtualDiskInformation(HANDLE VirtualDiskHandle,
                                                          PSET_VIRTUAL_DISK_INFO VirtualDiskInfo) {
  return virtdisk::WithoutExceptions(
      [&] { return virtdisk::SetInformation(VirtualDiskHandle, VirtualDiskInfo); });
}

}  // extern "C"
