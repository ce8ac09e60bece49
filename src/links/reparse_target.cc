#include "links/reparse_target.h"

#include <string.h>

#include "boundary/platform.h"
#include "boundary/scoped_handle.h"
#include "links/reparse_layout.h"
#include "links/text_limits.h"

namespace ktvhd {
namespace {

// Where the print name lies in data, checked against the size received.
// 0 with the offset and length of its bytes (odd length rounded down to
// whole characters), or the error that makes the data unusable.
DWORD LocatePrintName(const unsigned char* data, DWORD received, size_t* offset, size_t* bytes) {
  const uint32_t tag = Load32(data + kReparseTagOffset);
  const size_t name_area = tag == kTagSymbolicLink ? kSymbolicLinkNameArea : kMountPointNameArea;
  if (received < name_area) return ERROR_INVALID_REPARSE_DATA;
  const size_t name_offset = Load16(data + kPrintNameOffsetField);
  const size_t name_bytes = Load16(data + kPrintNameLengthField) & ~static_cast<size_t>(1);
  if (name_area + name_offset + name_bytes > received) return ERROR_INVALID_REPARSE_DATA;
  if (name_bytes / sizeof(WCHAR) > static_cast<size_t>(kLongestLinkText)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  *offset = name_area + name_offset;
  *bytes = name_bytes;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t ReadReparseTarget(const KTVHD_WCHAR* path, KTVHD_WCHAR* buffer) {
  // No access requested and everything shared: only the reparse point
  // itself is opened (not what it leads to), and no other opener is hindered.
  ScopedHandle link(CreateFileW(
      path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link.valid()) return 0;  // the open's error stays as last-error
  // DWORD elements keep the buffer aligned for the platform's record.
  DWORD storage[(kReparseReadBufferBytes + sizeof(DWORD) - 1) / sizeof(DWORD)];
  unsigned char* data = reinterpret_cast<unsigned char*>(storage);
  DWORD received = 0;
  if (!DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data,
                       static_cast<DWORD>(kReparseReadBufferBytes), &received, nullptr)) {
    const DWORD error = GetLastError();
    link.Close();
    SetLastError(error);
    return 0;
  }
  const uint32_t tag = received >= 4 ? Load32(data + kReparseTagOffset) : 0;
  if (tag != kTagMountPoint && tag != kTagSymbolicLink) {
    link.Close();
    SetLastError(ERROR_SUCCESS);
    return 0;
  }
  size_t offset = 0;
  size_t bytes = 0;
  const DWORD error = LocatePrintName(data, received, &offset, &bytes);
  link.Close();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  memcpy(buffer, data + offset, bytes);
  buffer[bytes / sizeof(WCHAR)] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(bytes / sizeof(WCHAR));
}

}  // namespace ktvhd
