// The virtual disk as one regular file: a low-level FUSE file system whose
// root inode is the disk itself, mounted on a regular file in the state
// directory, for a loop device to be bound to.
//
// Settings that matter (measured on this machine kind, attach_bench): a few
// worker threads, each on a cloned /dev/fuse descriptor; 256 KiB requests,
// so that the loop device's 1 MiB direct I/O arrives as four asynchronous
// requests served side by side (more or smaller requests only contend for
// the image file's inode lock: writes got slower with 8 and more workers);
// read replies spliced straight from the image file where the data lies in
// one run; no writeback cache (with the mount on a file the kernel would
// then trust its cached size, 0); and room for many background requests.
//
// Tried and left out: 8 workers for small random requests (at depth 32 no
// faster, and 1 MiB writes slower); completing requests on the submitting
// CPU (rq_affinity 2 on the loop queue: each reply then sends an IPI,
// which in a VM costs the server more than the preemption by the softirq
// thread it saves); receiving writes by splice (the kernel copies a direct
// write's pages into the pipe, so there are still two copies).
#pragma once

#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "disk_backend.h"
#include "layout_watch.h"

namespace ktattach {

class FuseDisk {
 public:
  struct Settings {
    bool read_only = false;
    unsigned max_request = 256 * 1024;  // bytes per FUSE read or write
    unsigned threads = 4;
    std::string fsname;  // what mountinfo shows as the source: the image's path
  };

  // watch is set for read-only attachments (attach/layout_lock.h); neither
  // pointer is owned.
  FuseDisk(DiskBackend* backend, LayoutWatch* watch, Settings settings);
  ~FuseDisk();
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  // Mounts on the regular file at mountpoint; 0 or errno.
  int Mount(const std::string& mountpoint);
  // Serves on worker threads until the mount goes away, then calls finished
  // (on a worker thread).
  void Start(std::function<void()> finished);
  // Lazily unmounts (the loop device must be unbound first, or this fails
  // with EBUSY until it is) and waits for the workers to stop.
  void Stop();

 private:
  static void OnInit(void* userdata, fuse_conn_info* conn);
  static void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void OnRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  static void OnWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi);
  static void OnFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
  static void OnFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                          fuse_file_info* fi);

  void Read(fuse_req_t req, size_t size, off_t off);
  // For a read-only attachment (attach/layout_lock.h, rule 4): no lock
  // when the layout is unchanged (*locked false), else the layout lock,
  // layout_mutex_ shared and a reload when the image changed since the last
  // one. 0 or errno; on 0, EndRequest(*locked) must follow.
  int BeginRequest(bool* locked);
  void EndRequest(bool locked);

  DiskBackend* const backend_;
  LayoutWatch* const watch_;
  const Settings settings_;
  const uint64_t size_;
  const struct timespec started_;
  fuse_session* session_ = nullptr;
  std::thread loop_;
  // Held shared by requests served under the layout lock, exclusive by a
  // reload.
  std::shared_mutex layout_mutex_;
  // "ended" as of the block table loaded; none yet under the lock (the
  // table loaded at start may predate a change the counters missed).
  uint64_t loaded_ended_ = UINT64_MAX;
  // "begun" as of which that table is known current; UINT64_MAX: none.
  std::atomic<uint64_t> unchanged_since_{UINT64_MAX};
};

}  // namespace ktattach
