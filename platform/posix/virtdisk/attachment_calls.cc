// The attachment side of the virtual disk service: attach, detach, the
// device path of an attached disk, and the storage dependency query, over
// the attachment client (attach/attach_client.h). On Linux an attached disk
// is a loop device, "/dev/loopN", with its partitions as "/dev/loopNpM".
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "attach/attach_client.h"
#include "attach/dependency_query.h"
#include "base/file_object.h"
#include "base/handle_table.h"
#include "base/utf.h"
#include "ktvhd_platform.h"
#include "call_guard.h"
#include "disk_handle.h"
#include "engine_status.h"
#include "raw_value.h"
#include "service_environment.h"

namespace virtdisk {

namespace {

constexpr DWORD kKnownAttachFlags = ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY |
                                    ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER |
                                    ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME;
constexpr DWORD kKnownDependencyFlags =
    GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES | GET_STORAGE_DEPENDENCY_FLAG_DISK_HANDLE;

// The identity attachments are found by: that of the disk's own file, as
// the chain opened it (whatever names the file now).
void DiskIdentity(const DiskHandle& disk, dev_t* dev, ino_t* ino) {
  const vhd::FileIdentity& identity = disk.chain().level(0).identity();
  *dev = static_cast<dev_t>(identity.device);
  *ino = static_cast<ino_t>(identity.inode);
}

DWORD Attach(HANDLE handle, DWORD flags, ULONG provider_flags,
             PATTACH_VIRTUAL_DISK_PARAMETERS parameters, LPOVERLAPPED overlapped) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if ((flags & ~kKnownAttachFlags) != 0 || provider_flags != 0) return ERROR_INVALID_PARAMETER;
  if (parameters != nullptr && RawValue(parameters->Version) != ATTACH_VIRTUAL_DISK_VERSION_1) {
    return ERROR_INVALID_PARAMETER;
  }
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  const bool read_only = (flags & ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY) != 0;
  const DWORD needed = read_only ? (VIRTUAL_DISK_ACCESS_ATTACH_RO | VIRTUAL_DISK_ACCESS_ATTACH_RW)
                                 : VIRTUAL_DISK_ACCESS_ATTACH_RW;
  if ((disk->access_mask() & needed) == 0) return ERROR_ACCESS_DENIED;
  attach::Environment& env = Environment();
  if (!env.Privileged()) return ERROR_PRIVILEGE_NOT_HELD;

  std::unique_lock<std::shared_mutex> lock(disk->mutex());
  if (disk->attachment_lease) return ERROR_SHARING_VIOLATION;
  vhd::Chain& chain = disk->chain();
  // A differencing disk opened without its parents has no contents to show.
  if (!chain.parents_open() && chain.level(0).differencing()) return ERROR_INVALID_PARAMETER;
  if (!read_only && !disk->level_writable(0)) return ERROR_ACCESS_DENIED;

  attach::AttachRequest request;
  for (size_t i = 0; i < disk->level_count(); ++i) {
    if (disk->level_descriptor(i) < 0) return ERROR_NOT_SUPPORTED;
    request.level_paths.push_back(disk->level_real_path(i));
    request.level_fds.push_back(disk->level_descriptor(i));
  }
  request.read_only = read_only;
  request.permanent = (flags & ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME) != 0;
  request.no_drive_letter = (flags & ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER) != 0;
  // From here on the server reads the files; nothing of this handle's may
  // still be waiting to be written. Attached for writing, the server is the
  // files' one writer from now on, so this handle trims its reserved room
  // and stops writing (a trim or an allocation of its own would race with
  // the server's). A read-only attachment leaves the handle its writes:
  // compaction moves blocks under the layout lock while the server reads.
  DWORD code = ErrorOf(read_only ? chain.Flush() : chain.StopWriting());
  if (code != ERROR_SUCCESS) return code;

  std::string device;
  std::unique_ptr<attach::AttachmentLease> lease;
  code = attach::Attach(env, request, &device, &lease);
  if (code == ERROR_SUCCESS && lease) disk->attachment_lease = std::move(lease);
  if (code != ERROR_SUCCESS && !read_only) chain.ResumeWriting();
  return code;
}

DWORD Detach(HANDLE handle, DWORD flags, ULONG provider_flags) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (flags != 0 || provider_flags != 0) return ERROR_INVALID_PARAMETER;
  attach::Environment& env = Environment();
  if (!env.Privileged()) return ERROR_PRIVILEGE_NOT_HELD;
  std::unique_lock<std::shared_mutex> lock(disk->mutex());
  dev_t dev;
  ino_t ino;
  DiskIdentity(*disk, &dev, &ino);
  DWORD code = attach::Detach(env, dev, ino);
  if ((code == ERROR_SUCCESS || code == ERROR_NOT_READY) && disk->attachment_lease) {
    // The attachment this handle held is over; closing must not end another.
    disk->attachment_lease->Release();
    disk->attachment_lease.reset();
  }
  return code;
}

DWORD PhysicalPath(HANDLE handle, PULONG size, PWSTR path) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_lock<std::shared_mutex> lock(disk->mutex());
  dev_t dev;
  ino_t ino;
  attach::AttachmentRecord record;
  DiskIdentity(*disk, &dev, &ino);
  if (attach::FindAttachment(Environment(), dev, ino, &record) != ERROR_SUCCESS) {
    return ERROR_DEV_NOT_EXIST;
  }
  std::u16string wide;
  if (!base::Utf8ToUtf16(record.device, &wide)) return ERROR_DEV_NOT_EXIST;
  const ULONG bytes = static_cast<ULONG>((wide.size() + 1) * sizeof(WCHAR));
  if (path == nullptr || *size < bytes) {
    *size = bytes;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(path, wide.c_str(), bytes);
  *size = bytes;
  return ERROR_SUCCESS;
}

// One entry of the answer: the attachment's device and one backing file.
struct DependencyEntry {
  DEPENDENT_DISK_FLAG flags;
  ULONG ancestor_level;
  std::u16string device;
  std::u16string host_volume;
  std::u16string volume;
  std::u16string relative_path;
};

std::vector<DependencyEntry> DependencyEntries(const attach::Dependency& dependency,
                                               bool whole_chain) {
  std::vector<std::string> files = {dependency.record.image};
  if (whole_chain) {
    files.insert(files.end(), dependency.record.ancestors.begin(),
                 dependency.record.ancestors.end());
  }
  DWORD common = 0;
  if (dependency.record.read_only) common |= DEPENDENT_DISK_FLAG_READ_ONLY;
  if (dependency.record.permanent) common |= DEPENDENT_DISK_FLAG_PERMANENT_LIFETIME;
  if (dependency.record.no_drive_letter) common |= DEPENDENT_DISK_FLAG_NO_DRIVE_LETTER;
  if (!dependency.record.ancestors.empty()) common |= DEPENDENT_DISK_FLAG_MULT_BACKING_FILES;
  std::vector<DependencyEntry> entries;
  for (size_t level = 0; level < files.size(); ++level) {
    DependencyEntry entry;
    entry.flags =
        static_cast<DEPENDENT_DISK_FLAG>(common | (level > 0 ? DEPENDENT_DISK_FLAG_PARENT : 0));
    entry.ancestor_level = static_cast<ULONG>(level);
    std::string root, relative;
    attach::SplitAtHostVolume(files[level], &root, &relative);
    base::Utf8ToUtf16(dependency.disk_device, &entry.device);
    base::Utf8ToUtf16(root, &entry.host_volume);
    base::Utf8ToUtf16(dependency.volume_device, &entry.volume);
    base::Utf8ToUtf16(relative, &entry.relative_path);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Version 2 records: the entries, then their strings, all in the caller's
// buffer; the entries' pointers point at those strings.
DWORD FillVersion2(const std::vector<DependencyEntry>& entries, ULONG size,
                   PSTORAGE_DEPENDENCY_INFO info, PULONG size_used) {
  const size_t header = offsetof(STORAGE_DEPENDENCY_INFO, Version2Entries);
  size_t needed = header + entries.size() * sizeof(STORAGE_DEPENDENCY_INFO_TYPE_2);
  for (const DependencyEntry& e : entries) {
    for (const std::u16string* s : {&e.device, &e.host_volume, &e.volume, &e.relative_path}) {
      needed += (s->size() + 1) * sizeof(WCHAR);
    }
  }
  if (size_used != nullptr) *size_used = static_cast<ULONG>(needed);
  if (size < needed) return ERROR_INSUFFICIENT_BUFFER;
  auto* base = reinterpret_cast<uint8_t*>(info);
  auto* strings = reinterpret_cast<WCHAR*>(base + header +
                                           entries.size() * sizeof(STORAGE_DEPENDENCY_INFO_TYPE_2));
  auto place = [&strings](const std::u16string& s) {
    WCHAR* at = strings;
    memcpy(at, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    strings += s.size() + 1;
    return at;
  };
  info->Version = STORAGE_DEPENDENCY_INFO_VERSION_2;
  info->NumberEntries = static_cast<ULONG>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    STORAGE_DEPENDENCY_INFO_TYPE_2& out = info->Version2Entries[i];
    out.DependencyTypeFlags = entries[i].flags;
    out.ProviderSpecificFlags = 0;
    out.VirtualStorageType.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    out.VirtualStorageType.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
    out.AncestorLevel = entries[i].ancestor_level;
    out.DependencyDeviceName = place(entries[i].device);
    out.HostVolumeName = place(entries[i].host_volume);
    out.DependentVolumeName = place(entries[i].volume);
    out.DependentVolumeRelativePath = place(entries[i].relative_path);
  }
  return ERROR_SUCCESS;
}

DWORD FillVersion1(const std::vector<DependencyEntry>& entries, ULONG size,
                   PSTORAGE_DEPENDENCY_INFO info, PULONG size_used) {
  const size_t needed = offsetof(STORAGE_DEPENDENCY_INFO, Version1Entries) +
                        entries.size() * sizeof(STORAGE_DEPENDENCY_INFO_TYPE_1);
  if (size_used != nullptr) *size_used = static_cast<ULONG>(needed);
  if (size < needed) return ERROR_INSUFFICIENT_BUFFER;
  info->Version = STORAGE_DEPENDENCY_INFO_VERSION_1;
  info->NumberEntries = static_cast<ULONG>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    STORAGE_DEPENDENCY_INFO_TYPE_1& out = info->Version1Entries[i];
    out.DependencyTypeFlags = entries[i].flags;
    out.ProviderSpecificFlags = 0;
    out.VirtualStorageType.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    out.VirtualStorageType.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  }
  return ERROR_SUCCESS;
}

DWORD StorageDependency(HANDLE handle, DWORD flags, ULONG size, PSTORAGE_DEPENDENCY_INFO info,
                        PULONG size_used) {
  if (info == nullptr || size < sizeof(info->Version)) return ERROR_INVALID_PARAMETER;
  if ((flags & ~kKnownDependencyFlags) != 0) return ERROR_INVALID_PARAMETER;
  const DWORD version = RawValue(info->Version);
  if (version != STORAGE_DEPENDENCY_INFO_VERSION_1 &&
      version != STORAGE_DEPENDENCY_INFO_VERSION_2) {
    return ERROR_INVALID_PARAMETER;
  }
  auto file = base::LookupHandleAs<base::FileObject>(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  attach::Dependency dependency;
  DWORD code = attach::QueryDependency(file->descriptor(), &dependency);
  if (code != ERROR_SUCCESS) return code;
  // With HOST_VOLUMES every file the disk stands on is reported, the disk's
  // own first; without it, only the disk's own.
  auto entries =
      DependencyEntries(dependency, (flags & GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES) != 0);
  return version == STORAGE_DEPENDENCY_INFO_VERSION_2
             ? FillVersion2(entries, size, info, size_used)
             : FillVersion1(entries, size, info, size_used);
}

}  // namespace

}  // namespace virtdisk

extern "C" {

KTVHD_PLATFORM_API DWORD WINAPI AttachVirtualDisk(HANDLE VirtualDiskHandle, PSECURITY_DESCRIPTOR,
                                                  ATTACH_VIRTUAL_DISK_FLAG Flags,
                                                  ULONG ProviderSpecificFlags,
                                                  PATTACH_VIRTUAL_DISK_PARAMETERS Parameters,
                                                  LPOVERLAPPED Overlapped) {
  return virtdisk::WithoutExceptions([&] {
    return virtdisk::Attach(VirtualDiskHandle, virtdisk::RawValue(Flags), ProviderSpecificFlags,
                            Parameters, Overlapped);
  });
}

KTVHD_PLATFORM_API DWORD WINAPI DetachVirtualDisk(HANDLE VirtualDiskHandle,
                                                  DETACH_VIRTUAL_DISK_FLAG Flags,
                                                  ULONG ProviderSpecificFlags) {
  return virtdisk::WithoutExceptions([&] {
    return virtdisk::Detach(VirtualDiskHandle, virtdisk::RawValue(Flags), ProviderSpecificFlags);
  });
}

KTVHD_PLATFORM_API DWORD WINAPI GetVirtualDiskPhysicalPath(HANDLE VirtualDiskHandle,
                                                           PULONG DiskPathSizeInBytes,
                                                           PWSTR DiskPath) {
  return virtdisk::WithoutExceptions(
      [&] { return virtdisk::PhysicalPath(VirtualDiskHandle, DiskPathSizeInBytes, DiskPath); });
}

KTVHD_PLATFORM_API DWORD WINAPI GetStorageDependencyInformation(
    HANDLE ObjectHandle, GET_STORAGE_DEPENDENCY_FLAG Flags, ULONG StorageDependencyInfoSize,
    PSTORAGE_DEPENDENCY_INFO StorageDependencyInfo, PULONG SizeUsed) {
  return virtdisk::WithoutExceptions([&] {
    return virtdisk::StorageDependency(ObjectHandle, virtdisk::RawValue(Flags),
                                       StorageDependencyInfoSize, StorageDependencyInfo, SizeUsed);
  });
}

}  // extern "C"
