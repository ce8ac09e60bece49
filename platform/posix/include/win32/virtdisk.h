// The virtual disk service (the VirtDisk part of the platform): calls and
// records with the Windows x64 layouts. Only the members this project uses
// are declared; sizes are checked in the tests.
#pragma once

#include "types.h"

typedef struct _VIRTUAL_STORAGE_TYPE {
  ULONG DeviceId;
  GUID VendorId;
} VIRTUAL_STORAGE_TYPE, *PVIRTUAL_STORAGE_TYPE;

#define VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN 0
#define VIRTUAL_STORAGE_TYPE_DEVICE_ISO 1
#define VIRTUAL_STORAGE_TYPE_DEVICE_VHD 2
#define VIRTUAL_STORAGE_TYPE_DEVICE_VHDX 3

typedef enum _VIRTUAL_DISK_ACCESS_MASK {
  VIRTUAL_DISK_ACCESS_NONE = 0x00000000,
  VIRTUAL_DISK_ACCESS_ATTACH_RO = 0x00010000,
  VIRTUAL_DISK_ACCESS_ATTACH_RW = 0x00020000,
  VIRTUAL_DISK_ACCESS_DETACH = 0x00040000,
  VIRTUAL_DISK_ACCESS_GET_INFO = 0x00080000,
  VIRTUAL_DISK_ACCESS_CREATE = 0x00100000,
  VIRTUAL_DISK_ACCESS_METAOPS = 0x00200000,
  VIRTUAL_DISK_ACCESS_READ = 0x000D0000,
  VIRTUAL_DISK_ACCESS_ALL = 0x003F0000,
  VIRTUAL_DISK_ACCESS_WRITABLE = 0x00320000
} VIRTUAL_DISK_ACCESS_MASK;

typedef enum _OPEN_VIRTUAL_DISK_FLAG {
  OPEN_VIRTUAL_DISK_FLAG_NONE = 0x0,
  OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS = 0x1,
  OPEN_VIRTUAL_DISK_FLAG_BLANK_FILE = 0x2
} OPEN_VIRTUAL_DISK_FLAG;

typedef enum _OPEN_VIRTUAL_DISK_VERSION {
  OPEN_VIRTUAL_DISK_VERSION_UNSPECIFIED = 0,
  OPEN_VIRTUAL_DISK_VERSION_1 = 1
} OPEN_VIRTUAL_DISK_VERSION;

typedef struct _OPEN_VIRTUAL_DISK_PARAMETERS {
  OPEN_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      ULONG RWDepth;
    } Version1;
  };
} OPEN_VIRTUAL_DISK_PARAMETERS, *POPEN_VIRTUAL_DISK_PARAMETERS;

typedef enum _CREATE_VIRTUAL_DISK_FLAG {
  CREATE_VIRTUAL_DISK_FLAG_NONE = 0x0,
  CREATE_VIRTUAL_DISK_FLAG_FULL_PHYSICAL_ALLOCATION = 0x1
} CREATE_VIRTUAL_DISK_FLAG;

typedef enum _CREATE_VIRTUAL_DISK_VERSION {
  CREATE_VIRTUAL_DISK_VERSION_UNSPECIFIED = 0,
  CREATE_VIRTUAL_DISK_VERSION_1 = 1
} CREATE_VIRTUAL_DISK_VERSION;

typedef struct _CREATE_VIRTUAL_DISK_PARAMETERS {
  CREATE_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      GUID UniqueId;
      ULONGLONG MaximumSize;
      ULONG BlockSizeInBytes;
      ULONG SectorSizeInBytes;
      PCWSTR ParentPath;
      PCWSTR SourcePath;
    } Version1;
  };
} CREATE_VIRTUAL_DISK_PARAMETERS, *PCREATE_VIRTUAL_DISK_PARAMETERS;

typedef enum _ATTACH_VIRTUAL_DISK_FLAG {
  ATTACH_VIRTUAL_DISK_FLAG_NONE = 0x0,
  ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY = 0x1,
  ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER = 0x2,
  ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME = 0x4,
  ATTACH_VIRTUAL_DISK_FLAG_NO_LOCAL_HOST = 0x8
} ATTACH_VIRTUAL_DISK_FLAG;

typedef enum _ATTACH_VIRTUAL_DISK_VERSION {
  ATTACH_VIRTUAL_DISK_VERSION_UNSPECIFIED = 0,
  ATTACH_VIRTUAL_DISK_VERSION_1 = 1
} ATTACH_VIRTUAL_DISK_VERSION;

typedef struct _ATTACH_VIRTUAL_DISK_PARAMETERS {
  ATTACH_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      ULONG Reserved;
    } Version1;
  };
} ATTACH_VIRTUAL_DISK_PARAMETERS, *PATTACH_VIRTUAL_DISK_PARAMETERS;

typedef enum _DETACH_VIRTUAL_DISK_FLAG {
  DETACH_VIRTUAL_DISK_FLAG_NONE = 0x0
} DETACH_VIRTUAL_DISK_FLAG;

typedef enum _MERGE_VIRTUAL_DISK_FLAG {
  MERGE_VIRTUAL_DISK_FLAG_NONE = 0x0
} MERGE_VIRTUAL_DISK_FLAG;

typedef enum _MERGE_VIRTUAL_DISK_VERSION {
  MERGE_VIRTUAL_DISK_VERSION_UNSPECIFIED = 0,
  MERGE_VIRTUAL_DISK_VERSION_1 = 1
} MERGE_VIRTUAL_DISK_VERSION;

typedef struct _MERGE_VIRTUAL_DISK_PARAMETERS {
  MERGE_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      ULONG MergeDepth;
    } Version1;
  };
} MERGE_VIRTUAL_DISK_PARAMETERS, *PMERGE_VIRTUAL_DISK_PARAMETERS;

typedef enum _COMPACT_VIRTUAL_DISK_FLAG {
  COMPACT_VIRTUAL_DISK_FLAG_NONE = 0x0,
  COMPACT_VIRTUAL_DISK_FLAG_NO_ZERO_SCAN = 0x1,
  COMPACT_VIRTUAL_DISK_FLAG_NO_BLOCK_MOVES = 0x2
} COMPACT_VIRTUAL_DISK_FLAG;

typedef enum _COMPACT_VIRTUAL_DISK_VERSION {
  COMPACT_VIRTUAL_DISK_VERSION_UNSPECIFIED = 0,
  COMPACT_VIRTUAL_DISK_VERSION_1 = 1
} COMPACT_VIRTUAL_DISK_VERSION;

typedef struct _COMPACT_VIRTUAL_DISK_PARAMETERS {
  COMPACT_VIRTUAL_DISK_VERSION Version;
  union {
    struct {
      ULONG Reserved;
    } Version1;
  };
} COMPACT_VIRTUAL_DISK_PARAMETERS, *PCOMPACT_VIRTUAL_DISK_PARAMETERS;

typedef enum _GET_VIRTUAL_DISK_INFO_VERSION {
  GET_VIRTUAL_DISK_INFO_UNSPECIFIED = 0,
  GET_VIRTUAL_DISK_INFO_SIZE = 1,
  GET_VIRTUAL_DISK_INFO_IDENTIFIER = 2,
  GET_VIRTUAL_DISK_INFO_PARENT_LOCATION = 3,
  GET_VIRTUAL_DISK_INFO_PARENT_IDENTIFIER = 4,
  GET_VIRTUAL_DISK_INFO_PARENT_TIMESTAMP = 5,
  GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE = 6,
  GET_VIRTUAL_DISK_INFO_PROVIDER_SUBTYPE = 7
} GET_VIRTUAL_DISK_INFO_VERSION;

// 32 bytes; the answer starts at byte 8. A parent location answer is
// variable-sized: the flag at byte 8, wide text from byte 12.
typedef struct _GET_VIRTUAL_DISK_INFO {
  GET_VIRTUAL_DISK_INFO_VERSION Version;
  union {
    struct {
      ULONGLONG VirtualSize;
      ULONGLONG PhysicalSize;
      ULONG BlockSize;
      ULONG SectorSize;
    } Size;
    GUID Identifier;
    struct {
      BOOL ParentResolved;
      WCHAR ParentLocationBuffer[1];
    } ParentLocation;
    GUID ParentIdentifier;
    ULONG ParentTimestamp;
    VIRTUAL_STORAGE_TYPE VirtualStorageType;
    ULONG ProviderSubtype;
  };
} GET_VIRTUAL_DISK_INFO, *PGET_VIRTUAL_DISK_INFO;

typedef enum _SET_VIRTUAL_DISK_INFO_VERSION {
  SET_VIRTUAL_DISK_INFO_UNSPECIFIED = 0,
  SET_VIRTUAL_DISK_INFO_PARENT_PATH = 1,
  SET_VIRTUAL_DISK_INFO_IDENTIFIER = 2
} SET_VIRTUAL_DISK_INFO_VERSION;

typedef struct _SET_VIRTUAL_DISK_INFO {
  SET_VIRTUAL_DISK_INFO_VERSION Version;
  union {
    PCWSTR ParentFilePath;
    GUID UniqueIdentifier;
  };
} SET_VIRTUAL_DISK_INFO, *PSET_VIRTUAL_DISK_INFO;

typedef enum _GET_STORAGE_DEPENDENCY_FLAG {
  GET_STORAGE_DEPENDENCY_FLAG_NONE = 0x0,
  GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES = 0x1,
  GET_STORAGE_DEPENDENCY_FLAG_DISK_HANDLE = 0x2
} GET_STORAGE_DEPENDENCY_FLAG;

typedef enum _STORAGE_DEPENDENCY_INFO_VERSION {
  STORAGE_DEPENDENCY_INFO_VERSION_UNSPECIFIED = 0,
  STORAGE_DEPENDENCY_INFO_VERSION_1 = 1,
  STORAGE_DEPENDENCY_INFO_VERSION_2 = 2
} STORAGE_DEPENDENCY_INFO_VERSION;

typedef enum _DEPENDENT_DISK_FLAG {
  DEPENDENT_DISK_FLAG_NONE = 0x0,
  DEPENDENT_DISK_FLAG_MULT_BACKING_FILES = 0x1,
  DEPENDENT_DISK_FLAG_FULLY_ALLOCATED = 0x2,
  DEPENDENT_DISK_FLAG_READ_ONLY = 0x4,
  DEPENDENT_DISK_FLAG_REMOTE = 0x8,
  DEPENDENT_DISK_FLAG_SYSTEM_VOLUME = 0x10,
  DEPENDENT_DISK_FLAG_SYSTEM_VOLUME_PARENT = 0x20,
  DEPENDENT_DISK_FLAG_REMOVABLE = 0x40,
  DEPENDENT_DISK_FLAG_NO_DRIVE_LETTER = 0x80,
  DEPENDENT_DISK_FLAG_PARENT = 0x100,
  DEPENDENT_DISK_FLAG_NO_HOST_DISK = 0x200,
  DEPENDENT_DISK_FLAG_PERMANENT_LIFETIME = 0x400
} DEPENDENT_DISK_FLAG;

typedef struct _STORAGE_DEPENDENCY_INFO_TYPE_1 {
  DEPENDENT_DISK_FLAG DependencyTypeFlags;
  ULONG ProviderSpecificFlags;
  VIRTUAL_STORAGE_TYPE VirtualStorageType;
} STORAGE_DEPENDENCY_INFO_TYPE_1;

typedef struct _STORAGE_DEPENDENCY_INFO_TYPE_2 {
  DEPENDENT_DISK_FLAG DependencyTypeFlags;
  ULONG ProviderSpecificFlags;
  VIRTUAL_STORAGE_TYPE VirtualStorageType;
  ULONG AncestorLevel;
  PWSTR DependencyDeviceName;
  PWSTR HostVolumeName;
  PWSTR DependentVolumeName;
  PWSTR DependentVolumeRelativePath;
} STORAGE_DEPENDENCY_INFO_TYPE_2;

typedef struct _STORAGE_DEPENDENCY_INFO {
  STORAGE_DEPENDENCY_INFO_VERSION Version;
  ULONG NumberEntries;
  union {
    STORAGE_DEPENDENCY_INFO_TYPE_1 Version1Entries[1];
    STORAGE_DEPENDENCY_INFO_TYPE_2 Version2Entries[1];
  };
} STORAGE_DEPENDENCY_INFO, *PSTORAGE_DEPENDENCY_INFO;

// 24 bytes. OperationStatus is ERROR_IO_PENDING while the operation runs,
// then its result; CurrentValue / CompletionValue is the part done.
typedef struct _VIRTUAL_DISK_PROGRESS {
  DWORD OperationStatus;
  ULONGLONG CurrentValue;
  ULONGLONG CompletionValue;
} VIRTUAL_DISK_PROGRESS, *PVIRTUAL_DISK_PROGRESS;

KTVHD_PLATFORM_BEGIN_DECLS

// {EC984AEC-A0F9-47E9-901F-71415A66345B}
KTVHD_PLATFORM_API extern const GUID VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;

KTVHD_PLATFORM_API DWORD WINAPI OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE VirtualStorageType,
                                                PCWSTR Path,
                                                VIRTUAL_DISK_ACCESS_MASK VirtualDiskAccessMask,
                                                OPEN_VIRTUAL_DISK_FLAG Flags,
                                                POPEN_VIRTUAL_DISK_PARAMETERS Parameters,
                                                PHANDLE Handle);
KTVHD_PLATFORM_API DWORD WINAPI CreateVirtualDisk(
    PVIRTUAL_STORAGE_TYPE VirtualStorageType, PCWSTR Path,
    VIRTUAL_DISK_ACCESS_MASK VirtualDiskAccessMask, PSECURITY_DESCRIPTOR SecurityDescriptor,
    CREATE_VIRTUAL_DISK_FLAG Flags, ULONG ProviderSpecificFlags,
    PCREATE_VIRTUAL_DISK_PARAMETERS Parameters, LPOVERLAPPED Overlapped, PHANDLE Handle);
KTVHD_PLATFORM_API DWORD WINAPI AttachVirtualDisk(HANDLE VirtualDiskHandle,
                                                  PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                  ATTACH_VIRTUAL_DISK_FLAG Flags,
                                                  ULONG ProviderSpecificFlags,
                                                  PATTACH_VIRTUAL_DISK_PARAMETERS Parameters,
                                                  LPOVERLAPPED Overlapped);
KTVHD_PLATFORM_API DWORD WINAPI DetachVirtualDisk(HANDLE VirtualDiskHandle,
                                                  DETACH_VIRTUAL_DISK_FLAG Flags,
                                                  ULONG ProviderSpecificFlags);
KTVHD_PLATFORM_API DWORD WINAPI MergeVirtualDisk(HANDLE VirtualDiskHandle,
                                                 MERGE_VIRTUAL_DISK_FLAG Flags,
                                                 PMERGE_VIRTUAL_DISK_PARAMETERS Parameters,
                                                 LPOVERLAPPED Overlapped);
KTVHD_PLATFORM_API DWORD WINAPI CompactVirtualDisk(HANDLE VirtualDiskHandle,
                                                   COMPACT_VIRTUAL_DISK_FLAG Flags,
                                                   PCOMPACT_VIRTUAL_DISK_PARAMETERS Parameters,
                                                   LPOVERLAPPED Overlapped);
KTVHD_PLATFORM_API DWORD WINAPI GetVirtualDiskOperationProgress(HANDLE VirtualDiskHandle,
                                                                LPOVERLAPPED Overlapped,
                                                                PVIRTUAL_DISK_PROGRESS Progress);
KTVHD_PLATFORM_API DWORD WINAPI GetVirtualDiskPhysicalPath(HANDLE VirtualDiskHandle,
                                                           PULONG DiskPathSizeInBytes,
                                                           PWSTR DiskPath);
KTVHD_PLATFORM_API DWORD WINAPI GetVirtualDiskInformation(HANDLE VirtualDiskHandle,
                                                          PULONG VirtualDiskInfoSize,
                                                          PGET_VIRTUAL_DISK_INFO VirtualDiskInfo,
                                                          PULONG SizeUsed);
KTVHD_PLATFORM_API DWORD WINAPI SetVirtualDiskInformation(HANDLE VirtualDiskHandle,
                                                          PSET_VIRTUAL_DISK_INFO VirtualDiskInfo);
KTVHD_PLATFORM_API DWORD WINAPI GetStorageDependencyInformation(
    HANDLE ObjectHandle, GET_STORAGE_DEPENDENCY_FLAG Flags, ULONG StorageDependencyInfoSize,
    PSTORAGE_DEPENDENCY_INFO StorageDependencyInfo, PULONG SizeUsed);

KTVHD_PLATFORM_END_DECLS
