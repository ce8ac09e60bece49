// MergeVirtualDisk and CompactVirtualDisk over the engine's merge and
// compaction (vhd/merge.h, vhd/compaction.h).
//
// Neither works on a disk attached for writing: the attachment would change
// the data being merged or moved. Attached elsewhere, the disk's image lock
// already refuses the open; attached through the very handle passed here,
// the call answers ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE. A read-only
// attachment may stay: a merge changes only the target, never what the
// child reads, and a compaction keeps the attachment's server coherent by
// the layout lock protocol of attach/layout_lock.h.
//
// With an OVERLAPPED (whose hEvent names an event) both run on a thread of
// their own and return ERROR_IO_PENDING at once; arguments and access are
// checked first and refused at once, everything else (the disk's state, the
// work) ends through the OVERLAPPED (async_operation.h). Progress counts
// what the engine counts: the virtual disk's bytes for a merge, each
// allocated block twice for a compaction.
//
// A fixed disk cannot be compacted: ERROR_VHD_INVALID_TYPE, the platform's
// "cannot be performed on a virtual disk of this type", which is also what
// this service answers for other operations a disk's type rules out.
// ERROR_NOT_SUPPORTED would say the service lacks the operation altogether.
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "attach/attach_client.h"
#include "attach/layout_lock.h"
#include "base/handle_table.h"
#include "ktvhd_platform.h"
#include "vhd/compaction.h"
#include "vhd/merge.h"
#include "call_guard.h"
#include "async_operation.h"
#include "disk_handle.h"
#include "engine_status.h"
#include "raw_value.h"
#include "service_environment.h"

namespace virtdisk {

namespace {

// True when the disk's own file is attached for writing (through this
// handle: through any other, the open would have failed on its lock).
bool AttachedForWriting(DiskHandle& disk) {
  const vhd::FileIdentity& identity = disk.chain().level(0).identity();
  attach::AttachmentRecord record;
  return attach::FindAttachment(Environment(), static_cast<dev_t>(identity.device),
                                static_cast<ino_t>(identity.inode), &record) == ERROR_SUCCESS &&
         !record.read_only;
}

// The mover's side of attach/layout_lock.h: the exclusive layout lock on an
// open file description of its own, never on the chain's (a server
// attached through this handle works on duplicates of those), opened
// through the service's environment.
class LayoutLock final : public vhd::LayoutGuard {
 public:
  static DWORD Open(const vhd::Image& image, std::unique_ptr<LayoutLock>* lock) {
    std::unique_ptr<vhd::File> file;
    vhd::Status status =
        Environment().engine().Open(image.path(), vhd::FileAccess::kReadWrite, &file);
    if (status != vhd::kOk) return ErrorOf(status);
    vhd::FileIdentity identity;
    status = file->GetIdentity(&identity);
    if (status != vhd::kOk) return ErrorOf(status);
    // The name may have been given to another file since the chain opened.
    if (identity != image.identity()) return ERROR_FILE_NOT_FOUND;
    lock->reset(new LayoutLock(std::move(file)));
    return ERROR_SUCCESS;
  }

  // A file without a descriptor (a double's) cannot be attached, so no
  // server can be reading it: there is nobody to keep out.
  vhd::Status BeginLayoutChange() override {
    if (file_->descriptor() < 0) return vhd::kOk;
    int err = change_.Begin(file_->descriptor());
    return vhd::StatusFromErrno(err);
  }
  void EndLayoutChange() override { change_.End(); }

 private:
  explicit LayoutLock(std::unique_ptr<vhd::File> file) : file_(std::move(file)) {}
  std::unique_ptr<vhd::File> file_;
  attach::LayoutChange change_;
};

// The merge itself, once its arguments were checked.
DWORD RunMerge(DiskHandle& disk, ULONG depth, const vhd::ProgressCallback& progress) {
  std::unique_lock<std::shared_mutex> lock(disk.mutex());
  if (AttachedForWriting(disk)) return ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE;
  return ErrorOf(vhd::MergeIntoAncestor(disk.chain(), depth, progress));
}

DWORD Merge(HANDLE handle, DWORD flags, PMERGE_VIRTUAL_DISK_PARAMETERS parameters,
            LPOVERLAPPED overlapped) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (flags != MERGE_VIRTUAL_DISK_FLAG_NONE || parameters == nullptr ||
      RawValue(parameters->Version) != MERGE_VIRTUAL_DISK_VERSION_1) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((disk->access_mask() & VIRTUAL_DISK_ACCESS_METAOPS) == 0) return ERROR_ACCESS_DENIED;
  const ULONG depth = parameters->Version1.MergeDepth;
  // The target and every level above it must be open for writing. What the
  // handle was opened with does not change, so no lock is needed here.
  if (depth == 0 || depth >= disk->level_count() || disk->rw_depth() <= depth) {
    return ERROR_INVALID_PARAMETER;
  }
  if (overlapped == nullptr) return RunMerge(*disk, depth, {});
  return StartAsyncOperation(std::move(disk), overlapped,
                             [depth](DiskHandle& d, const vhd::ProgressCallback& progress) {
                               return RunMerge(d, depth, progress);
                             });
}

// The compaction itself, once its arguments were checked.
DWORD RunCompact(DiskHandle& disk, const vhd::ProgressCallback& progress) {
  std::unique_lock<std::shared_mutex> lock(disk.mutex());
  vhd::Chain& chain = disk.chain();
  if (!chain.level(0).sparse()) return ERROR_VHD_INVALID_TYPE;
  // Attached for writing through this handle, the handle has handed its
  // writes to the attachment: that, not the access, is why nothing runs.
  if (AttachedForWriting(disk)) return ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE;
  if (!chain.level(0).writable()) return ERROR_ACCESS_DENIED;
  std::unique_ptr<LayoutLock> layout;
  DWORD code = LayoutLock::Open(chain.level(0), &layout);
  if (code != ERROR_SUCCESS) return code;
  return ErrorOf(vhd::CompactImage(chain, layout.get(), nullptr, progress));
}

DWORD Compact(HANDLE handle, DWORD flags, PCOMPACT_VIRTUAL_DISK_PARAMETERS parameters,
              LPOVERLAPPED overlapped) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (flags != COMPACT_VIRTUAL_DISK_FLAG_NONE) return ERROR_INVALID_PARAMETER;
  if (parameters != nullptr && RawValue(parameters->Version) != COMPACT_VIRTUAL_DISK_VERSION_1) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((disk->access_mask() & VIRTUAL_DISK_ACCESS_METAOPS) == 0) return ERROR_ACCESS_DENIED;
  if (overlapped == nullptr) return RunCompact(*disk, {});
  return StartAsyncOperation(
      std::move(disk), overlapped,
      [](DiskHandle& d, const vhd::ProgressCallback& progress) { return RunCompact(d, progress); });
}

DWORD OperationProgress(HANDLE handle, LPOVERLAPPED overlapped, PVIRTUAL_DISK_PROGRESS progress) {
  auto disk = base::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (overlapped == nullptr || progress == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<AsyncOperation> operation = disk->operation();
  // Only the structure the operation was started with names it.
  if (!operation || operation->overlapped() != overlapped) return ERROR_INVALID_PARAMETER;
  *progress = operation->Progress();
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace virtdisk

extern "C" {

KTVHD_PLATFORM_API DWORD WINAPI MergeVirtualDisk(HANDLE VirtualDiskHandle,
                                                 MERGE_VIRTUAL_DISK_FLAG Flags,
                                                 PMERGE_VIRTUAL_DISK_PARAMETERS Parameters,
                                                 LPOVERLAPPED Overlapped) {
  const DWORD flags = virtdisk::RawValue(Flags);
  return virtdisk::WithoutExceptions(
      [&] { return virtdisk::Merge(VirtualDiskHandle, flags, Parameters, Overlapped); });
}

KTVHD_PLATFORM_API DWORD WINAPI GetVirtualDiskOperationProgress(HANDLE VirtualDiskHandle,
                                                                LPOVERLAPPED Overlapped,
                                                                PVIRTUAL_DISK_PROGRESS Progress) {
  return virtdisk::WithoutExceptions(
      [&] { return virtdisk::OperationProgress(VirtualDiskHandle, Overlapped, Progress); });
}

KTVHD_PLATFORM_API DWORD WINAPI CompactVirtualDisk(HANDLE VirtualDiskHandle,
                                                   COMPACT_VIRTUAL_DISK_FLAG Flags,
                                                   PCOMPACT_VIRTUAL_DISK_PARAMETERS Parameters,
                                                   LPOVERLAPPED Overlapped) {
  const DWORD flags = virtdisk::RawValue(Flags);
  return virtdisk::WithoutExceptions(
      [&] { return virtdisk::Compact(VirtualDiskHandle, flags, Parameters, Overlapped); });
}

}  // extern "C"
