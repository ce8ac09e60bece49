// Merge and compaction of a virtual disk. Not available yet: both answer
// ERROR_NOT_SUPPORTED, with nothing changed.
#include "ktvhd_platform.h"

extern "C" {

KTPLAT_API DWORD WINAPI MergeVirtualDisk(HANDLE, MERGE_VIRTUAL_DISK_FLAG,
                                         PMERGE_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED) {
  return ERROR_NOT_SUPPORTED;
}

KTPLAT_API DWORD WINAPI CompactVirtualDisk(HANDLE, COMPACT_VIRTUAL_DISK_FLAG,
                                           PCOMPACT_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED) {
  return ERROR_NOT_SUPPORTED;
}

}  // extern "C"
