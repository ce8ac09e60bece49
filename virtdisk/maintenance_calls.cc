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
// A fixed disk cannot be compacted: ERROR_VHD_INVALID_TYPE, the platform's
// "cannot be performed on a virtual disk of this type", which is also what
// this service answers for other operations a disk's type rules out.
// ERROR_NOT_SUPPORTED would say the service lacks the operation altogether.
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "attach/attach_client.h"
#include "attach/layout_lock.h"
#include "base/handle_table.h"
#include "base/win32_error.h"
#include "ktvhd_platform.h"
#include "vhd/compaction.h"
#include "vhd/merge.h"
#include "call_guard.h"
#include "disk_handle.h"
#include "raw_value.h"
#include "service_environment.h"

namespace ktvirtdisk {

namespace {

// True when the disk's own file is attached for writing (through this
// handle: through any other, the open would have failed on its lock).
bool AttachedForWriting(DiskHandle& disk) {
  const vhd::FileIdentity& identity = disk.chain().level(0).identity();
  ktattach::AttachmentRecord record;
  return ktattach::FindAttachment(Environment(), static_cast<dev_t>(identity.device),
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
    if (status != ERROR_SUCCESS) return status;
    vhd::FileIdentity identity;
    status = file->GetIdentity(&identity);
    if (status != ERROR_SUCCESS) return status;
    // The name may have been given to another file since the chain opened.
    if (identity != image.identity()) return ERROR_FILE_NOT_FOUND;
    lock->reset(new LayoutLock(std::move(file)));
    return ERROR_SUCCESS;
  }

  // A file without a descriptor (a double's) cannot be attached, so no
  // server can be reading it: there is nobody to keep out.
  vhd::Status BeginLayoutChange() override {
    if (file_->descriptor() < 0) return ERROR_SUCCESS;
    int err = change_.Begin(file_->descriptor());
    return err == 0 ? ERROR_SUCCESS : ktplat::ErrorFromErrno(err);
  }
  void EndLayoutChange() override { change_.End(); }

 private:
  explicit LayoutLock(std::unique_ptr<vhd::File> file) : file_(std::move(file)) {}
  std::unique_ptr<vhd::File> file_;
  ktattach::LayoutChange change_;
};

DWORD Merge(HANDLE handle, DWORD flags, PMERGE_VIRTUAL_DISK_PARAMETERS parameters,
            LPOVERLAPPED overlapped) {
  auto disk = ktplat::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (flags != MERGE_VIRTUAL_DISK_FLAG_NONE || parameters == nullptr ||
      RawValue(parameters->Version) != MERGE_VIRTUAL_DISK_VERSION_1) {
    return ERROR_INVALID_PARAMETER;
  }
  // Every call here completes before it returns.
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  if ((disk->access_mask() & VIRTUAL_DISK_ACCESS_METAOPS) == 0) return ERROR_ACCESS_DENIED;
  std::unique_lock<std::shared_mutex> lock(disk->mutex());
  const ULONG depth = parameters->Version1.MergeDepth;
  // The target and every level above it must be open for writing.
  if (depth == 0 || depth >= disk->level_count() || disk->rw_depth() <= depth) {
    return ERROR_INVALID_PARAMETER;
  }
  if (AttachedForWriting(*disk)) return ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE;
  return vhd::MergeIntoAncestor(disk->chain(), depth);
}

DWORD Compact(HANDLE handle, DWORD flags, PCOMPACT_VIRTUAL_DISK_PARAMETERS parameters,
              LPOVERLAPPED overlapped) {
  auto disk = ktplat::LookupHandleAs<DiskHandle>(handle);
  if (!disk) return ERROR_INVALID_HANDLE;
  if (flags != COMPACT_VIRTUAL_DISK_FLAG_NONE) return ERROR_INVALID_PARAMETER;
  if (parameters != nullptr && RawValue(parameters->Version) != COMPACT_VIRTUAL_DISK_VERSION_1) {
    return ERROR_INVALID_PARAMETER;
  }
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  if ((disk->access_mask() & VIRTUAL_DISK_ACCESS_METAOPS) == 0) return ERROR_ACCESS_DENIED;
  std::unique_lock<std::shared_mutex> lock(disk->mutex());
  vhd::Chain& chain = disk->chain();
  if (!chain.level(0).sparse()) return ERROR_VHD_INVALID_TYPE;
  // Attached for writing through this handle, the handle has handed its
  // writes to the attachment: that, not the access, is why nothing runs.
  if (AttachedForWriting(*disk)) return ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE;
  if (!chain.level(0).writable()) return ERROR_ACCESS_DENIED;
  std::unique_ptr<LayoutLock> layout;
  DWORD code = LayoutLock::Open(chain.level(0), &layout);
  if (code != ERROR_SUCCESS) return code;
  return vhd::CompactImage(chain, layout.get(), nullptr);
}

}  // namespace

}  // namespace ktvirtdisk

extern "C" {

KTPLAT_API DWORD WINAPI MergeVirtualDisk(HANDLE VirtualDiskHandle, MERGE_VIRTUAL_DISK_FLAG Flags,
                                         PMERGE_VIRTUAL_DISK_PARAMETERS Parameters,
                                         LPOVERLAPPED Overlapped) {
  const DWORD flags = ktvirtdisk::RawValue(Flags);
  return ktvirtdisk::WithoutExceptions(
      [&] { return ktvirtdisk::Merge(VirtualDiskHandle, flags, Parameters, Overlapped); });
}

KTPLAT_API DWORD WINAPI CompactVirtualDisk(HANDLE VirtualDiskHandle,
                                           COMPACT_VIRTUAL_DISK_FLAG Flags,
                                           PCOMPACT_VIRTUAL_DISK_PARAMETERS Parameters,
                                           LPOVERLAPPED Overlapped) {
  const DWORD flags = ktvirtdisk::RawValue(Flags);
  return ktvirtdisk::WithoutExceptions(
      [&] { return ktvirtdisk::Compact(VirtualDiskHandle, flags, Parameters, Overlapped); });
}

}  // extern "C"
