/*
 * Decides whether a storage type names a VHD file, comparing vendor GUIDs and, when device and
 * vendor are both unknown, the file's extension.
 */
#include "storage_type.h"

#include <cstring>

// {EC984AEC-A0F9-47E9-901F-71415A66345B}; declared (exported, C linkage)
// in win32/virtdisk.h.
const GUID VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

namespace virtdisk {

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Folds ASCII capitals only, so "A.VHD" matches; "a.vhdx" does not, its last four characters being
// "vhdx".
bool EndsWithVhd(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".vhd";
}

}  // namespace

DWORD CheckStorageType(const VIRTUAL_STORAGE_TYPE& type, const std::string& utf8_path) {
  const GUID kUnknownVendor = {};
  bool microsoft = SameGuid(type.VendorId, VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT);
  bool unknown_vendor = SameGuid(type.VendorId, kUnknownVendor);
  if (type.DeviceId == VIRTUAL_STORAGE_TYPE_DEVICE_VHD && (microsoft || unknown_vendor)) return 0;
  // The extension counts only if the vendor is unknown too: Microsoft with an unknown device is
  // refused.
  if (type.DeviceId == VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN && unknown_vendor &&
      EndsWithVhd(utf8_path)) {
    return 0;
  }
  return ERROR_VIRTDISK_PROVIDER_NOT_FOUND;
}

}  // namespace virtdisk
