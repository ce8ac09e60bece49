/*
 * Opens a disk file through the virtual disk service and gives the disk operations their shared
 * failure reports. A failed open writes two lines: _KTVHD_Open logs the resolved path with the
 * code, then the operation's ReportFailedOpen logs the path its caller gave.
 */
#include "disks/disk_open.h"

#include "ktvhd.h"
#include "disks/diagnostics.h"
#include "disks/messages.h"
#include "disks/owned.h"

namespace ktvhd {

VIRTUAL_STORAGE_TYPE VhdStorageType() {
  VIRTUAL_STORAGE_TYPE storage = {};
  storage.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
  storage.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  return storage;
}

int32_t ReportFailedOpen(const WCHAR* callerPath) {
  _KTVHD_Log(messages::kOpenError, callerPath);
  return 0;
}

int32_t ReportFailedCall(const WCHAR* format, const WCHAR* callerPath, DWORD code) {
  _KTVHD_Log(format, callerPath, code);
  // The service returns its code instead of relying on last-error, so it is stored here, after the
  // logging.
  SetLastError(code);
  return 0;
}

}  // namespace ktvhd

HANDLE _KTVHD_Open(const WCHAR* path, DWORD accessMask, DWORD rwDepth, DWORD noParents) {
  WCHAR resolved[ktvhd::kResolvedPathChars];
  // KTVHD_ReparseLink answers 0 for a null path or one without the link
  // extension, and for a link it cannot resolve.
  const WCHAR* diskPath = KTVHD_ReparseLink(path, resolved) ? resolved : path;

  VIRTUAL_STORAGE_TYPE storage = ktvhd::VhdStorageType();
  OPEN_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.RWDepth = rwDepth;
  const OPEN_VIRTUAL_DISK_FLAG flags =
      noParents != 0 ? OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS : OPEN_VIRTUAL_DISK_FLAG_NONE;

  ktvhd::ScopedHandle disk;
  const DWORD code =
      OpenVirtualDisk(&storage, diskPath, static_cast<VIRTUAL_DISK_ACCESS_MASK>(accessMask), flags,
                      &parameters, disk.Receive());
  if (code != ERROR_SUCCESS) {
    // Closed before SetLastError, so nothing the close does can replace the open's code.
    disk.Close();
    _KTVHD_Log(ktvhd::messages::kOpenVirtualDiskError, diskPath, code);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  // Release empties the owner; otherwise its destructor would close the handle being returned.
  return disk.Release();
}
