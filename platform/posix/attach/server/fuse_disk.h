// The virtual disk as one regular file: a FUSE file system whose root inode
// is the disk itself, mounted on a regular file in the state directory, for
// a loop device to be bound to.
//
// The server speaks the kernel's FUSE protocol itself (fuse_kernel.h) for
// the handful of requests one file needs, over two transports:
//  - /dev/fuse reads and writes, by a few worker threads on cloned
//    descriptors: the default, and wherever the kernel has no ring or this
//    process cannot make io_urings (INIT itself and interrupts always come
//    this way). After each request one worker at a time keeps reading a
//    non-blocking descriptor of its own for poll_us before it sleeps, so
//    that at depth 1 the next request finds it awake instead of waiting
//    for a sleeping thread to be woken on an idle virtual CPU (0.59-0.65 ->
//    0.75-0.84 of a loop device at depth 1, in attach_bench; while requests
//    queue up, that read finds one at once and costs nothing more; an idle
//    disk costs nothing, one busy at depth 1 up to a CPU);
//  - the FUSE ring (FUSE over io_uring), where the settings ask for it and
//    the kernel offers it at INIT: one queue per CPU, each served by a
//    thread on that CPU with its own io_uring, so a request is answered on
//    the CPU that issued it and no two CPUs share a queue's lock; each reply
//    is one commit-and-fetch that also hands the entry back. A little
//    faster at depth 1, slower at every other depth (fuse_ring.h has the
//    figures), so it is not the default.
// libfuse is not used: its INIT reply cannot ask for the ring (3.14 sets no
// flags2 bits), and whoever answers INIT owns the connection, so the
// fallback to /dev/fuse on a refused ring has to be this same code.
//
// Settings that matter (measured on this machine kind, attach_bench): 256
// KiB requests, so that the loop device's 1 MiB direct I/O arrives as four
// asynchronous requests served side by side; read replies on /dev/fuse
// spliced straight from the image file where the data lies in one run; no
// writeback cache (with the mount on a file the kernel would then trust its
// cached size, 0), no automatic data invalidation (each write would make
// the next read wait for a GETATTR); room for many background requests.
//
// Tried and left out on /dev/fuse: 8 workers for small random requests (at
// depth 32 no faster, and 1 MiB writes slower); completing requests on the
// submitting CPU (rq_affinity 2 on the loop queue: each reply then sends an
// IPI, which in a VM costs the server more than the preemption by the
// softirq thread it saves); receiving writes by splice (the kernel copies a
// direct write's pages into the pipe, so there are still two copies);
// looking for 200 us instead of 100 (the same at depth 1); 1 MiB requests,
// one per 1 MiB write (0.71 of 256 KiB ones at depth 1 in the same run: the
// four pieces' copies from /dev/fuse then no longer run side by side);
// max_background 512 instead of 128 (the same with four jobs at depth 32,
// 0.76-0.78 of the loop either way: that floor is the lock of the
// connection's one input queue, which every read takes and on which the
// profile at depth 32 showed two CPUs spinning); other worker counts, in
// runs against 4 with four jobs at depth 32: 2 gave 0.35-0.36 of the loop
// (4: 0.68-0.75), 6 from the same to 0.6, 8 collapsed to 0.22-0.32 (0.74-
// 0.83), and at depth 32 with one job 0.32 (0.92), as if more readers
// only made that lock busier (not profiled).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "disk_backend.h"
#include "fuse_kernel.h"
#include "layout_watch.h"

namespace attach {

class FuseRing;

class FuseDisk {
 public:
  struct Settings {
    bool read_only = false;
    unsigned max_request = 256 * 1024;  // bytes per FUSE read or write
    unsigned threads = 4;               // workers reading /dev/fuse
    bool ring = false;                  // take the FUSE ring when offered
    unsigned ring_depth = 8;            // entries per ring queue
    // How long one /dev/fuse worker at a time looks for the next request
    // before it sleeps in read (0: never).
    unsigned poll_us = 100;
    std::string fsname;                 // what mountinfo shows as the source: the image's path
  };

  // watch is set for read-only attachments (attach/layout_lock.h); neither
  // pointer is owned.
  FuseDisk(DiskBackend* backend, LayoutWatch* watch, Settings settings);
  ~FuseDisk();
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  // Mounts on the regular file at mountpoint; 0 or errno.
  int Mount(const std::string& mountpoint);
  // Serves on threads of its own until the mount goes away, then calls
  // finished (on one of them).
  void Start(std::function<void()> finished);
  // Lazily unmounts (the loop device must be unbound first, or this fails
  // with EBUSY until it is) and waits for the threads to stop.
  void Stop();

  // How INIT went: whether the ring was agreed on with the kernel (requests
  // then move to it once every queue is registered).
  bool RingAgreed() const { return ring_agreed_.load(std::memory_order_acquire); }

  // One request, whichever way it came: the header, its first argument
  // (arg_size bytes of room), and a write's data. The reply's body goes to
  // out, which has room for max_request bytes (and at least 4096). Returns
  // the body's length, a negative errno, or kNoReply.
  static constexpr long kNoReply = 1L << 40;
  long Serve(const fuse_in_header& in, const char* arg, size_t arg_size, const char* data,
             size_t data_size, char* out);

  unsigned max_request() const { return settings_.max_request; }

 private:
  // fd: the worker's blocking descriptor; looking: its non-blocking one, or
  // -1.
  void Worker(int fd, int looking);
  long Init(const fuse_init_in& in, char* out);
  long Getattr(char* out);
  long Open(const fuse_open_in& in, char* out);
  long Read(const fuse_read_in& in, char* out);
  long Write(const fuse_write_in& in, const char* data, size_t data_size, char* out);
  long Fallocate(const fuse_fallocate_in& in);
  // A read reply spliced from the image file; false when the request is not
  // one run of one file, or the splice failed before anything was sent.
  bool SpliceRead(int fd, const fuse_in_header& in, const fuse_read_in& read);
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
  base::UniqueFd fuse_;  // the connection's /dev/fuse descriptor
  std::string mountpoint_;
  bool mounted_ = false;
  std::thread supervisor_;
  std::vector<std::thread> workers_;
  std::atomic<bool> ring_agreed_{false};
  std::atomic<bool> polling_{false};
  std::atomic<bool> init_done_{false};
  std::unique_ptr<FuseRing> ring_;
  // Held shared by requests served under the layout lock, exclusive by a
  // reload.
  std::shared_mutex layout_mutex_;
  // "ended" as of the block table loaded; none yet under the lock (the
  // table loaded at start may predate a change the counters missed).
  uint64_t loaded_ended_ = UINT64_MAX;
  // "begun" as of which that table is known current; UINT64_MAX: none.
  std::atomic<uint64_t> unchanged_since_{UINT64_MAX};
};

}  // namespace attach
