// KTVHD_Create: a new dynamic disk, or a differencing disk of a parent.
#include "ktvhd.h"
#include "disks/diagnostics.h"
#include "disks/disk_open.h"
#include "disks/messages.h"
#include "disks/owned.h"

namespace {

constexpr ULONGLONG kBytesPerMegabyte = 1048576;
constexpr ULONG kSectorBytes = 512;

}  // namespace

int32_t KTVHD_Create(const KTVHD_WCHAR* parent, const KTVHD_WCHAR* path, uint32_t sizeMB) {
  // Only the parent's name is resolved: the new disk's path names the file to
  // be written, never a link to it.
  WCHAR resolvedParent[ktvhd::kResolvedPathChars];
  const WCHAR* parentPath = KTVHD_ReparseLink(parent, resolvedParent) ? resolvedParent : parent;

  VIRTUAL_STORAGE_TYPE storage = ktvhd::VhdStorageType();
  CREATE_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = CREATE_VIRTUAL_DISK_VERSION_1;
  // A differencing disk takes its size from the parent; the service wants 0.
  parameters.Version1.MaximumSize =
      parentPath != nullptr ? 0 : static_cast<ULONGLONG>(sizeMB) * kBytesPerMegabyte;
  parameters.Version1.BlockSizeInBytes = 0;
  parameters.Version1.SectorSizeInBytes = kSectorBytes;
  parameters.Version1.ParentPath = parentPath;
  parameters.Version1.SourcePath = nullptr;

  ktvhd::ScopedHandle disk;
  const DWORD code =
      CreateVirtualDisk(&storage, path, VIRTUAL_DISK_ACCESS_ALL, nullptr,
                        CREATE_VIRTUAL_DISK_FLAG_NONE, 0, &parameters, nullptr, disk.Receive());
  // Creation keeps nothing open; a failed call may have returned no handle.
  disk.Close();
  if (code != ERROR_SUCCESS) {
    _KTVHD_Log(ktvhd::messages::kCreateError, path, sizeMB,
               parentPath != nullptr ? parentPath : KT_TEXT(""), code);
    SetLastError(code);
    return 0;
  }
  return 1;
}
