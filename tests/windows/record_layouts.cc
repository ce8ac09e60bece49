// The virtual disk service's records as this build's system headers declare
// them, held to the x64 layout the library and our POSIX platform layer are
// written for: the build fails here when a header differs (mingw-w64's
// CREATE_VIRTUAL_DISK_PARAMETERS version 2 does; only version 1 is used).
#include <ktvhd_platform.h>
#include <stddef.h>

static_assert(sizeof(VIRTUAL_STORAGE_TYPE) == 20, "VIRTUAL_STORAGE_TYPE");
static_assert(offsetof(VIRTUAL_STORAGE_TYPE, VendorId) == 4, "VIRTUAL_STORAGE_TYPE.VendorId");

// The union follows the 32-bit version directly, at 4, not at 8.
static_assert(offsetof(OPEN_VIRTUAL_DISK_PARAMETERS, Version1.RWDepth) == 4, "OPEN v1 RWDepth");

static_assert(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.UniqueId) == 8,
              "CREATE v1 UniqueId");
static_assert(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.MaximumSize) == 24,
              "CREATE v1 MaximumSize");
static_assert(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.BlockSizeInBytes) == 32,
              "CREATE v1 BlockSize");
static_assert(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.SectorSizeInBytes) == 36,
              "CREATE v1 SectorSize");
static_assert(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.ParentPath) == 40,
              "CREATE v1 ParentPath");
static_assert(offsetof(CREATE_VIRTUAL_DISK_PARAMETERS, Version1.SourcePath) == 48,
              "CREATE v1 SourcePath");

static_assert(offsetof(ATTACH_VIRTUAL_DISK_PARAMETERS, Version1.Reserved) == 4,
              "ATTACH v1 Reserved");
static_assert(offsetof(MERGE_VIRTUAL_DISK_PARAMETERS, Version1.MergeDepth) == 4,
              "MERGE v1 MergeDepth");
static_assert(offsetof(COMPACT_VIRTUAL_DISK_PARAMETERS, Version1.Reserved) == 4,
              "COMPACT v1 Reserved");

static_assert(sizeof(GET_VIRTUAL_DISK_INFO) == 32, "GET_VIRTUAL_DISK_INFO");
static_assert(offsetof(GET_VIRTUAL_DISK_INFO, Identifier) == 8, "GET info Identifier");
static_assert(offsetof(GET_VIRTUAL_DISK_INFO, ParentLocation.ParentResolved) == 8,
              "GET info ParentResolved");
static_assert(offsetof(GET_VIRTUAL_DISK_INFO, ParentLocation.ParentLocationBuffer) == 12,
              "GET info ParentLocationBuffer");
static_assert(offsetof(GET_VIRTUAL_DISK_INFO, ParentIdentifier) == 8, "GET info ParentIdentifier");

static_assert(offsetof(SET_VIRTUAL_DISK_INFO, ParentFilePath) == 8, "SET info ParentFilePath");
static_assert(offsetof(SET_VIRTUAL_DISK_INFO, UniqueIdentifier) == 8, "SET info UniqueIdentifier");

// One version 2 entry: the 72-byte probe record of KTVHD_IsVHDDevice.
static_assert(sizeof(STORAGE_DEPENDENCY_INFO) == 72, "STORAGE_DEPENDENCY_INFO");
static_assert(offsetof(STORAGE_DEPENDENCY_INFO, Version2Entries) == 8,
              "STORAGE_DEPENDENCY_INFO entries");
static_assert(sizeof(STORAGE_DEPENDENCY_INFO_TYPE_2) == 64, "STORAGE_DEPENDENCY_INFO_TYPE_2");
