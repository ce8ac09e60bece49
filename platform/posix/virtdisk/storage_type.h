// Which storage types this service answers for: VHD files, named either
// explicitly (device VHD, vendor Microsoft or unknown) or by extension
// (device and vendor unknown, a name ending in ".vhd").
#pragma once

#include <string>

#include "ktvhd_platform.h"

namespace virtdisk {

// 0 when the service handles type for the file at utf8_path;
// ERROR_VIRTDISK_PROVIDER_NOT_FOUND for any other kind of disk.
DWORD CheckStorageType(const VIRTUAL_STORAGE_TYPE& type, const std::string& utf8_path);

}  // namespace virtdisk
