// Disk identity: KTVHD_GetParentGUID, KTVHD_GetGUID, KTVHD_SetGUID, and the
// identifier's text form, KTVHD_GUID2CString and KTVHD_CString2GUID.
#include <string.h>

#include "ktvhd.h"
#include "disks/diagnostics.h"
#include "disks/disk_open.h"
#include "disks/messages.h"
#include "disks/owned.h"

namespace {

constexpr DWORD kOpenDepth = 1;
constexpr DWORD kWithoutParents = 1;

// Both identifier queries answer 16 bytes at byte 8 of the fixed record.
int32_t QueryIdentifier(const WCHAR* path, GET_VIRTUAL_DISK_INFO_VERSION version, GUID* id) {
  ktvhd::ScopedHandle disk(
      _KTVHD_Open(path, VIRTUAL_DISK_ACCESS_GET_INFO, kOpenDepth, kWithoutParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  GET_VIRTUAL_DISK_INFO information = {};
  information.Version = version;
  ULONG size = sizeof(information);
  const DWORD code = GetVirtualDiskInformation(disk.get(), &size, &information, nullptr);
  // A base disk asked for its parent's identifier lands here too; unlike
  // the parent path, it gets no line of its own. The line is written while
  // the disk is still open; leaving the scope closes it, and a successful
  // close leaves the last-error value as the report set it.
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kGetInformationError, path, code);
  }
  disk.Close();
  static_assert(sizeof(information.Identifier) == sizeof(GUID), "identifiers are 16 bytes");
  memcpy(id, &information.Identifier, sizeof(GUID));
  return 1;
}

}  // namespace

int32_t KTVHD_GetParentGUID(const KTVHD_WCHAR* path, GUID* id) {
  return QueryIdentifier(path, GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER, id);
}

int32_t KTVHD_GetGUID(const KTVHD_WCHAR* path, GUID* id) {
  return QueryIdentifier(path, GET_VIRTUAL_DISK_INFO_IDENTIFIER, id);
}

int32_t KTVHD_SetGUID(const KTVHD_WCHAR* path, const GUID* id) {
  ktvhd::ScopedHandle disk(
      _KTVHD_Open(path, VIRTUAL_DISK_ACCESS_METAOPS, kOpenDepth, kWithoutParents));
  if (!disk.valid()) return ktvhd::ReportFailedOpen(path);

  SET_VIRTUAL_DISK_INFO information = {};
  information.Version = SET_VIRTUAL_DISK_INFO_IDENTIFIER;
  memcpy(&information.UniqueIdentifier, id, sizeof(GUID));
  const DWORD code = SetVirtualDiskInformation(disk.get(), &information);
  disk.Close();
  if (code != ERROR_SUCCESS) {
    return ktvhd::ReportFailedCall(ktvhd::messages::kSetInformationError, path, code);
  }
  return 1;
}

int32_t KTVHD_GUID2CString(const GUID* id, KTVHD_CString& text) {
  ktvhd::RpcText converted;
  const RPC_STATUS status = UuidToStringW(const_cast<GUID*>(id), converted.Receive());
  if (status != RPC_S_OK) return status;
  try {
    text = converted.Text();
    // The platform writes the digits in lower case; hosts get them upper.
    text.MakeUpper();
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return 1;
}

int32_t KTVHD_CString2GUID(const KTVHD_CString& text, GUID* id) {
  // Parsed aside, so a refused text leaves the caller's identifier as it was.
  UUID parsed = {};
  const RPC_STATUS status =
      UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<WCHAR*>(text.GetString())), &parsed);
  if (status != RPC_S_OK) return 0;
  memcpy(id, &parsed, sizeof(GUID));
  return 1;
}
