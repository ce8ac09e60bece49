// Attaching a disk to the system, detaching it, and asking after it while
// attached: KTVHD_Attach, KTVHD_Detach, KTVHD_Online, KTVHD_GetPhysicalPath.
#include "ktvhd.h"
#include "disks/diagnostics.h"
#include "disks/disk_open.h"
#include "disks/messages.h"
#include "disks/owned.h"

namespace {

constexpr DWORD kOpenDepth = 1;
constexpr DWORD kWithParents = 0;
// The device path of an attached disk fits in this many bytes; the string
// object's buffer is asked for that many characters, more than enough.
constexpr ULONG kPhysicalPathBytes = 520;

}  // namespace

int32_t KTVHD_Attach(const KTVHD_WCHAR* path, int32_t readOnly, int32_t noDriveLetter) {
  const DWORD access = readOnly != 0 ? (VIRTUAL_DISK_ACCESS_ATTACH_RO | VIRTUAL_DISK_ACCESS_DETACH)
                                     : (VIRTUAL_DISK_ACCESS_ATTACH_RW | VIRTUAL_DISK_ACCESS_DETACH);
  ktvhd::ScopedHandle disk(_KTVHD_Open(path, access, kOpenDepth, kWithParents));
  // The failed open's code survives the line: logging keeps last-error.
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  // Permanent lifetime: the disk stays attached after the handle is closed,
  // until KTVHD_Detach.
  DWORD flags = ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME;
  if (readOnly != 0) flags |= ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY;
  if (noDriveLetter != 0) flags |= ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER;
  ATTACH_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  const DWORD code = AttachVirtualDisk(
      disk.get(), nullptr, static_cast<ATTACH_VIRTUAL_DISK_FLAG>(flags), 0, &parameters, nullptr);
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kAttachError, path, code);
  }
  return 1;
}

int32_t KTVHD_Detach(const KTVHD_WCHAR* path) {
  ktvhd::ScopedHandle disk(_KTVHD_Open(path, VIRTUAL_DISK_ACCESS_DETACH, kOpenDepth, kWithParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  const DWORD code = DetachVirtualDisk(disk.get(), DETACH_VIRTUAL_DISK_FLAG_NONE, 0);
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kDetachError, path, code);
  }
  return 1;
}

int32_t KTVHD_Online(const KTVHD_WCHAR* path) {
  ktvhd::ScopedHandle disk(
      _KTVHD_Open(path, VIRTUAL_DISK_ACCESS_GET_INFO, kOpenDepth, kWithParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  // Asked without a buffer, the service answers "buffer too small" with the
  // size of the device path exactly when the disk is attached.
  ULONG pathBytes = 0;
  const DWORD code = GetVirtualDiskPhysicalPath(disk.get(), &pathBytes, nullptr);
  return code == ERROR_INSUFFICIENT_BUFFER && pathBytes > 0 ? 1 : 0;
}

int32_t KTVHD_GetPhysicalPath(const KTVHD_WCHAR* path, KTVHD_CString& device) {
  ktvhd::ScopedHandle disk(
      _KTVHD_Open(path, VIRTUAL_DISK_ACCESS_GET_INFO, kOpenDepth, kWithParents));
  // Whatever fails, the caller is left with no device path rather than an
  // earlier one.
  if (!disk.valid()) {
    device.Empty();
    return ktvhd::ReportFailedOpen(path);
  }

  DWORD code;
  try {
    constexpr int kBufferChars = static_cast<int>(kPhysicalPathBytes);
    WCHAR* buffer = device.GetBuffer(kBufferChars);
    // The service's answer ends within its byte count; this bounds the
    // length scan of ReleaseBuffer even if it did not.
    buffer[kPhysicalPathBytes / sizeof(WCHAR)] = 0;
    ULONG pathBytes = kPhysicalPathBytes;
    code = GetVirtualDiskPhysicalPath(disk.get(), &pathBytes, buffer);
    device.ReleaseBuffer(code == ERROR_SUCCESS ? -1 : 0);
  } catch (...) {
    device.Empty();
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kPhysicalPathError, path, code);
  }
  return 1;
}
