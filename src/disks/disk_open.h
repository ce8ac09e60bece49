// Opening a disk for one operation: resolve a link name, then open the file
// with the virtual disk service as a VHD.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boundary/platform.h"

// Opens path (a ".ktl" name is resolved through its link first; an
// unresolvable link is handed to the service as it is) with the given access
// mask and read/write depth, without the parent disks when noParents is
// non-zero. Returns the handle, which the caller closes, or
// INVALID_HANDLE_VALUE after writing the service's line and leaving its code
// as the last-error value. path may be null; the service then refuses it.
HANDLE _KTVHD_Open(const WCHAR* path, DWORD accessMask, DWORD rwDepth, DWORD noParents);

namespace ktvhd {

// A buffer for a link resolved through ReparseLink: a path, its terminator
// and the spare characters a caller buffer of the link routines needs.
inline constexpr size_t kResolvedPathChars = 264;

// The storage type every service call names: VHD, Microsoft vendor.
VIRTUAL_STORAGE_TYPE VhdStorageType();

// What an operation does when its open failed: the line naming the caller's
// path as given (before link resolution), and the result 0. The open's code
// stays the last-error value.
int32_t ReportFailedOpen(const WCHAR* callerPath);

// What an operation does when a service call failed: the line of its
// message (caller's path, service code), the code as the last-error value so
// a host can tell why without reading the line, and the result 0.
int32_t ReportFailedCall(const WCHAR* format, const WCHAR* callerPath, DWORD code);

}  // namespace ktvhd
