// OpenVirtualDisk and CreateVirtualDisk: argument checks, then the engine's
// chain wrapped in a disk handle.
#include <memory>
#include <string>

#include "base/handle_table.h"
#include "base/utf.h"
#include "ktvhd_platform.h"
#include "vhd/chain.h"
#include "call_guard.h"
#include "disk_handle.h"
#include "engine_status.h"
#include "disk_identifier.h"
#include "raw_value.h"
#include "storage_type.h"
#include "service_environment.h"

namespace virtdisk {

namespace {

// The two masks differ only in ATTACH_RO. A mask with that bit alone counts as data access but not
// as write access, so OpenDisk leaves both the lock policy and the writable levels at the engine's
// defaults.
constexpr DWORD kDataAccess = VIRTUAL_DISK_ACCESS_ATTACH_RO | VIRTUAL_DISK_ACCESS_ATTACH_RW |
                              VIRTUAL_DISK_ACCESS_CREATE | VIRTUAL_DISK_ACCESS_METAOPS;
constexpr DWORD kWriteAccess =
    VIRTUAL_DISK_ACCESS_ATTACH_RW | VIRTUAL_DISK_ACCESS_CREATE | VIRTUAL_DISK_ACCESS_METAOPS;
// Used for an open without parameters and for every created disk. Merge wants a handle depth
// greater than the merge depth, so with 1 even a merge into the direct parent is refused; that
// takes an RWDepth of 2.
constexpr ULONG kDefaultRwDepth = 1;

// The last step of both calls: the chain moves into a disk handle, and the handle table's entry is
// what later calls look up. Mask, flags and depth are recorded with it, since Merge and Compact
// check access against them long after the open.
DWORD Publish(std::unique_ptr<vhd::Chain> chain, DWORD mask, DWORD flags, ULONG rw_depth,
              PHANDLE handle) {
  auto disk = std::make_shared<DiskHandle>(std::move(chain), mask, flags, rw_depth);
  *handle = base::RegisterHandle(std::move(disk));
  return ERROR_SUCCESS;
}

DWORD OpenDisk(PVIRTUAL_STORAGE_TYPE type, PCWSTR path, DWORD mask, DWORD flags,
               POPEN_VIRTUAL_DISK_PARAMETERS parameters, PHANDLE handle) {
  if (type == nullptr || path == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  // Unknown bits are refused, not ignored. The DWORD braces make the complement a 32-bit unsigned
  // one.
  if ((mask & ~DWORD{VIRTUAL_DISK_ACCESS_ALL}) != 0) return ERROR_INVALID_PARAMETER;
  if ((flags & ~DWORD{OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS | OPEN_VIRTUAL_DISK_FLAG_BLANK_FILE}) !=
      0) {
    return ERROR_INVALID_PARAMETER;
  }
  ULONG rw_depth = kDefaultRwDepth;
  if (parameters != nullptr) {
    if (RawValue(parameters->Version) != OPEN_VIRTUAL_DISK_VERSION_1)
      return ERROR_INVALID_PARAMETER;
    rw_depth = parameters->Version1.RWDepth;
  }
  // The flag passes the mask check above as a known one, so it is answered as unsupported and not
  // as an invalid parameter.
  if ((flags & OPEN_VIRTUAL_DISK_FLAG_BLANK_FILE) != 0) return ERROR_NOT_SUPPORTED;
  std::string utf8;
  if (!base::PathToUtf8(path, &utf8)) return ERROR_INVALID_NAME;
  // Needs the converted path, because a type with unknown device and vendor is judged by the
  // file's extension.
  DWORD status = CheckStorageType(*type, utf8);
  if (status != ERROR_SUCCESS) return status;

  vhd::ChainOpenOptions options;
  options.open_parents = (flags & OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS) == 0;
  // Without data access (detach, information) nothing is locked, so those
  // calls work while an attachment holds the disk.
  if ((mask & kDataAccess) == 0) {
    options.lock_policy = vhd::LockPolicy::kNone;
  } else if ((mask & kWriteAccess) != 0) {
    // With METAOPS and an RWDepth of 2, the disk and its parent are asked for as writable.
    options.writable_levels = rw_depth;
  }
  std::unique_ptr<vhd::Chain> chain;
  status = ErrorOf(vhd::Chain::Open(Environment().engine(), utf8, options, &chain));
  if (status != ERROR_SUCCESS) return status;
  return Publish(std::move(chain), mask, flags, rw_depth, handle);
}

// Each argument is checked and the options are filled in before Chain::Create is called, so a
// refusal up to that point leaves no new file behind.
DWORD CreateDisk(PVIRTUAL_STORAGE_TYPE type, PCWSTR path, DWORD mask, DWORD flags,
                 ULONG provider_flags, PCREATE_VIRTUAL_DISK_PARAMETERS parameters,
                 LPOVERLAPPED overlapped, PHANDLE handle) {
  if (type == nullptr || path == nullptr || parameters == nullptr || handle == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((mask & ~DWORD{VIRTUAL_DISK_ACCESS_ALL}) != 0) return ERROR_INVALID_PARAMETER;
  if ((flags & ~DWORD{CREATE_VIRTUAL_DISK_FLAG_FULL_PHYSICAL_ALLOCATION}) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (provider_flags != 0) return ERROR_INVALID_PARAMETER;
  if (RawValue(parameters->Version) != CREATE_VIRTUAL_DISK_VERSION_1)
    return ERROR_INVALID_PARAMETER;
  // Every call here completes before it returns; there is no completion to
  // signal through an overlapped record.
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  const auto& v1 = parameters->Version1;
  if (v1.SectorSizeInBytes != 0 && v1.SectorSizeInBytes != 512) return ERROR_INVALID_PARAMETER;
  // Zero, 512 KiB or 2 MiB. Zero is handed on as it is, leaving the choice to the engine.
  if (v1.BlockSizeInBytes != 0 && v1.BlockSizeInBytes != 0x80000 &&
      v1.BlockSizeInBytes != 0x200000) {
    return ERROR_INVALID_PARAMETER;
  }
  bool full_allocation = (flags & CREATE_VIRTUAL_DISK_FLAG_FULL_PHYSICAL_ALLOCATION) != 0;
  // A source together with a parent is contradictory and thus invalid; a source alone is a
  // meaningful request that this service does not offer.
  if (v1.SourcePath != nullptr)
    return v1.ParentPath != nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED;
  vhd::ChainCreateOptions options;
  if (v1.ParentPath != nullptr) {
    // A differencing disk is requested without a size or full allocation, and options.virtual_size
    // stays untouched.
    if (v1.MaximumSize != 0 || full_allocation) return ERROR_INVALID_PARAMETER;
    if (!base::PathToUtf8(v1.ParentPath, &options.parent_path)) return ERROR_INVALID_NAME;
    if (options.parent_path.empty()) return ERROR_INVALID_PARAMETER;
    options.type = vhd::DiskType::kDifferencing;
  } else {
    // The size must be whole 512-byte sectors: 10000000 leaves a remainder of 128 and is refused,
    // not rounded.
    if (v1.MaximumSize < vhd::kMinCreateSize || v1.MaximumSize % 512 != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    options.type = full_allocation ? vhd::DiskType::kFixed : vhd::DiskType::kDynamic;
    options.virtual_size = v1.MaximumSize;
  }
  options.block_size = v1.BlockSizeInBytes;
  options.unique_id = UniqueIdFromGuid(v1.UniqueId);
  std::string utf8;
  if (!base::PathToUtf8(path, &utf8)) return ERROR_INVALID_NAME;
  DWORD status = CheckStorageType(*type, utf8);
  if (status != ERROR_SUCCESS) return status;

  std::unique_ptr<vhd::Chain> chain;
  status = ErrorOf(vhd::Chain::Create(Environment().engine(), utf8, options, &chain));
  if (status != ERROR_SUCCESS) return status;
  // The handle's flags are open flags, as OpenDisk passes them. The creation flag is not one of
  // those, so 0 is recorded.
  return Publish(std::move(chain), mask, 0, kDefaultRwDepth, handle);
}

}  // namespace

}  // namespace virtdisk

extern "C" {

KTVHD_PLATFORM_API DWORD WINAPI OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE VirtualStorageType,
                                                PCWSTR Path,
                                                VIRTUAL_DISK_ACCESS_MASK VirtualDiskAccessMask,
                                                OPEN_VIRTUAL_DISK_FLAG Flags,
                                                POPEN_VIRTUAL_DISK_PARAMETERS Parameters,
                                                PHANDLE Handle) {
  DWORD status = virtdisk::WithoutExceptions([&] {
    return virtdisk::OpenDisk(VirtualStorageType, Path, virtdisk::RawValue(VirtualDiskAccessMask),
                              virtdisk::RawValue(Flags), Parameters, Handle);
  });
  // Done outside the guarded call, so it covers every failing status that call returns. Handle
  // itself may be the null argument that was refused.
  if (status != ERROR_SUCCESS && Handle != nullptr) *Handle = INVALID_HANDLE_VALUE;
  return status;
}

KTVHD_PLATFORM_API DWORD WINAPI CreateVirtualDisk(
    PVIRTUAL_STORAGE_TYPE VirtualStorageType, PCWSTR Path,
    VIRTUAL_DISK_ACCESS_MASK VirtualDiskAccessMask, PSECURITY_DESCRIPTOR,
    CREATE_VIRTUAL_DISK_FLAG Flags, ULONG ProviderSpecificFlags,
    PCREATE_VIRTUAL_DISK_PARAMETERS Parameters, LPOVERLAPPED Overlapped, PHANDLE Handle) {
  DWORD status = virtdisk::WithoutExceptions([&] {
    return virtdisk::CreateDisk(VirtualStorageType, Path, virtdisk::RawValue(VirtualDiskAccessMask),
                                virtdisk::RawValue(Flags), ProviderSpecificFlags, Parameters,
                                Overlapped, Handle);
  });
  if (status != ERROR_SUCCESS && Handle != nullptr) *Handle = INVALID_HANDLE_VALUE;
  return status;
}

}  // extern "C"
