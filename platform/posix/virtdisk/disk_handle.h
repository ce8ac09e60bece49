// The object behind a virtual disk HANDLE: an opened VHD chain plus what the
// service calls need to know about how it was opened. It lives in the shared
// handle table; CloseHandle unregisters it, and once the last user lets go
// the destructor ends a non-permanent attachment first, then closes every
// level (which drops the levels' cross-process locks).
//
// Thread use: a handle may be used by several threads at once (each service
// call looks it up and keeps it alive for the call). Calls that read the
// chain take `mutex()` shared, calls that change the disk or the handle's
// attachment state take it exclusive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "async_operation.h"
#include "attach/attach_client.h"
#include "base/handle_table.h"
#include "vhd/chain.h"

namespace virtdisk {

class DiskHandle final : public base::HandleObject {
 public:
  // access_mask, open_flags and rw_depth are the values the handle was opened
  // or created with (VIRTUAL_DISK_ACCESS_*, OPEN_VIRTUAL_DISK_FLAG_*, the
  // read/write depth after defaults were applied).
  DiskHandle(std::unique_ptr<vhd::Chain> chain, uint32_t access_mask, uint32_t open_flags,
             uint32_t rw_depth)
      : chain_(std::move(chain)),
        access_mask_(access_mask),
        open_flags_(open_flags),
        rw_depth_(rw_depth) {}

  ~DiskHandle() override {
    // The attachment may still be reading through the levels' descriptors,
    // so it ends before the chain closes them.
    attachment_lease.reset();
    chain_.reset();
  }

  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;

  vhd::Chain& chain() { return *chain_; }
  const vhd::Chain& chain() const { return *chain_; }

  uint32_t access_mask() const { return access_mask_; }
  uint32_t open_flags() const { return open_flags_; }
  uint32_t rw_depth() const { return rw_depth_; }

  // Levels are numbered from the child (0) towards the base; with
  // OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS only level 0 is open.
  size_t level_count() const { return chain_->level_count(); }

  // Canonical (symlink-free, absolute) UTF-8 path of the child image file
  // and of each open level.
  const std::string& real_path() const { return chain_->level(0).path(); }
  const std::string& level_real_path(size_t level) const { return chain_->level(level).path(); }

  // True while this handle may write the level: opened for writing (with
  // the exclusive image lock) and not handed over to an attachment server
  // that writes it. False for read-only levels (shared lock, or no lock at
  // all for information-only handles).
  bool level_writable(size_t level) const { return chain_->level(level).writable(); }

  // The open file descriptor of a level, or -1 when the level is not backed
  // by a descriptor (test doubles). Descriptors are O_CLOEXEC; a process that
  // inherits a duplicate shares the open file description and therefore the
  // OFD lock taken on it, which stays held as long as any duplicate is open.
  // The handle keeps ownership: never close the returned value.
  int level_descriptor(size_t level) const { return chain_->level(level).descriptor(); }

  // True when the handle was opened with a mask that grants no data access
  // (only DETACH and/or GET_INFO): every level is read-only and unlocked.
  bool information_only() const { return chain_->lock_policy() == vhd::LockPolicy::kNone; }

  std::shared_mutex& mutex() { return mutex_; }

  // The latest asynchronous operation (async_operation.h), or null. A new
  // one takes its place unless the latest is still running (false).
  bool BeginOperation(std::shared_ptr<AsyncOperation> operation) {
    std::lock_guard<std::mutex> lock(operation_mutex_);
    if (operation_ && operation_->running()) return false;
    operation_ = std::move(operation);
    return true;
  }
  std::shared_ptr<AsyncOperation> operation() {
    std::lock_guard<std::mutex> lock(operation_mutex_);
    return operation_;
  }

  // CloseHandle: a running operation stops at its next step boundary.
  void HandleClosed() override {
    if (std::shared_ptr<AsyncOperation> running = operation()) running->RequestStop();
  }

  // Set by AttachVirtualDisk for an attachment without permanent lifetime;
  // destroying it ends that attachment. Destroyed before anything else.
  std::unique_ptr<attach::AttachmentLease> attachment_lease;

 private:
  std::unique_ptr<vhd::Chain> chain_;
  uint32_t access_mask_;
  uint32_t open_flags_;
  uint32_t rw_depth_;
  std::shared_mutex mutex_;
  std::mutex operation_mutex_;
  std::shared_ptr<AsyncOperation> operation_;
};

}  // namespace virtdisk
