// The catalogue of diagnostic messages. Each is written after the "[KT-VHD]"
// prefix by _KTVHD_Log; the first %s is always a disk path. Hosts and scripts
// match on these texts, so they change only together with their readers.
#pragma once

#include "boundary/platform.h"

namespace ktvhd {
namespace messages {

// Path after link resolution; service code.
inline constexpr WCHAR kOpenVirtualDiskError[] = KT_TEXT("OpenVirtualDisk(%s) error(%u)");
// The caller's path, before link resolution.
inline constexpr WCHAR kOpenError[] = KT_TEXT("_KTVHD_Open(%s) error");
// New disk path; size argument in MB; resolved parent path or empty; code.
inline constexpr WCHAR kCreateError[] =
    KT_TEXT("CreateVirtualDisk(%s) with size(%uMB) and parent(%s) error(%u)");
inline constexpr WCHAR kAttachError[] = KT_TEXT("AttachVirtualDisk(%s) error(%u)");
inline constexpr WCHAR kDetachError[] = KT_TEXT("DetachVirtualDisk(%s) error(%u)");
inline constexpr WCHAR kMergeError[] = KT_TEXT("MergeVirtualDisk(%s) error(%u)");
inline constexpr WCHAR kCompactError[] = KT_TEXT("CompactVirtualDisk(%s) error(%u)");
inline constexpr WCHAR kPhysicalPathError[] = KT_TEXT("GetVirtualDiskPhysicalPath(%s) error(%u)");
inline constexpr WCHAR kGetInformationError[] = KT_TEXT("GetVirtualDiskInformation(%s) error(%u)");
inline constexpr WCHAR kBaseOfChain[] = KT_TEXT("%s is the Base of the Chain, No Parent!");
// The service's parent-resolved flag, signed.
inline constexpr WCHAR kNoParentLocation[] =
    KT_TEXT("GetVirtualDiskInformation(%s) with Resolved(%d) No Parent!");
inline constexpr WCHAR kSetInformationError[] = KT_TEXT("SetVirtualDiskInformation(%s) error(%u)");

}  // namespace messages
}  // namespace ktvhd
