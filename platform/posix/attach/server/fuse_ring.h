// The FUSE ring's side of the server (FUSE over io_uring; the kernel's
// Documentation/filesystems/fuse-io-uring.rst): one queue per possible CPU,
// as the kernel has them, each served by its own thread with its own
// io_uring (128-byte SQEs, for the command's area). A queue's entries are
// registered with FUSE_IO_URING_CMD_REGISTER, each with a header buffer and
// a payload buffer of a whole request; an entry's completion carries a
// request, and its reply is one FUSE_IO_URING_CMD_COMMIT_AND_FETCH, which
// hands the entry back at once. The kernel moves requests from /dev/fuse to
// the ring once every queue holds an entry, and takes each to the queue of
// the CPU it was issued on; the thread of that queue runs on that CPU when
// it may, so the request is served and completed where it began.
//
// Once INIT has agreed on the ring, this kernel holds back every request
// (GETATTR, READ, WRITE alike: none goes to /dev/fuse meanwhile) until each
// of its queues holds an entry; a queue left without one leaves the disk
// hanging. So the server asks for the ring only after making an io_uring
// of the kind the queues use (CanServe), which is what a seccomp filter
// (a container's default one refuses io_uring_setup) or the
// kernel.io_uring_disabled setting refuses; a queue whose ring still fails
// afterwards (memory) is logged.
//
// Not the default (fuse_disk.h): /dev/fuse with one worker looking for the
// next request before it sleeps measured faster at every depth but 1. The
// whole attach_bench (3 interleaved rounds, load 4.5-7.7 on 15 CPUs),
// against the buffered loop, ring then /dev/fuse: random 4 KiB at depth 1
// 0.82-0.87 / 0.75-0.84, at depth 32 0.69-0.80 / 0.93-0.99, with four jobs
// 0.49-0.50 / 0.74-0.85; against a direct loop, 1 MiB writes at depth 1
// 0.57 / 0.80 (0.91 in a quieter run, load 3), reads 0.60 / 0.75, at depth
// 16 0.95 / 1.58 and 1.20 / 1.58.
//
// Also found on this kernel (7.3): it takes no fewer queues than CPUs.
// With entries on queues 0-3 only, nothing is served at all (the server's
// own stat of the mount waits in fuse_get_req), so the ring cannot be
// narrowed to a few busier queues. Nor can the ring and /dev/fuse share
// the work: once every queue has an entry, /dev/fuse sees no request but
// interrupts (one INIT in 4.2 million requests in a run).
//
// Measured before (attach_bench on memory, a loop device over the file,
// against a buffered loop on a raw file, the machine's load 6-7 on 15
// CPUs, /dev/fuse without its look-ahead): at depth 1 the ring answers
// 0.84-0.85 of the loop's rate where /dev/fuse gave 0.60-0.62; at depth 32
// it gives 0.65-0.75 (/dev/fuse 0.98-1.04), with four jobs 0.42-0.46
// (/dev/fuse 0.72-0.80): the ring stays near 220k requests a second however
// many jobs issue. 1 MiB writes at depth 1 reach 0.66-0.75 of a direct loop
// (/dev/fuse then 0.67-0.87).
//
// Why depth 32 stops there: the machine is 70 % idle meanwhile and the
// server uses 1.3 CPUs, so no CPU is the limit. The threads' scheduler
// counts show it (per 4 s at depth 32: 1.4 s running, 2.1 s runnable and
// waiting, about 35 us per wakeup, pinned to their CPU or not): the
// kernel spreads the requests over the queues, so each thread sleeps after
// a few requests and each wakeup waits for an idle virtual CPU to be run
// again. In the threads' own profile that is the 28-35 % of
// finish_task_switch, and 6-11 % raise_softirq from completing the loop's
// request towards the submitter's CPU. /dev/fuse's few workers share one
// queue: one that finishes finds the next request without sleeping.
//
// Tried and left out, none above 0.75 at depth 32: threads not bound to
// their CPU (the same waits); nice -10; SCHED_FIFO (worse, 0.4: the thread
// then preempts the loop worker that issues on the same CPU); four more
// threads with entries on every queue; four such threads instead of one per
// CPU; polling for 30 us before sleeping; spinning up to 20 us on
// io_uring_get_events after the replies went out (that is what runs the
// deferred task work that hands requests over; worse, 0.9 of not
// spinning: the spinning threads take the CPUs the loop's workers need);
// 32 entries per queue instead of 8 (no change). The replies of every
// completion seen in one pass already go out in one io_uring_submit. For
// 1 MiB writes, 1 MiB requests (one request per write, max_pages 256) gave
// 1.14 of 256 KiB ones in the same run, where two servers of the same
// build differed by 1.19: within the noise.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace attach {

class FuseDisk;

class FuseRing {
 public:
  // fuse_fd is the connection's descriptor, after INIT agreed on the ring.
  FuseRing(FuseDisk* disk, int fuse_fd, unsigned depth, unsigned max_request);
  ~FuseRing();
  FuseRing(const FuseRing&) = delete;
  FuseRing& operator=(const FuseRing&) = delete;

  void Start();
  // Ends every queue's thread and waits for them; the connection should be
  // gone by then (its entries have ended), else the kernel keeps requests
  // for queues nobody serves.
  void Stop();

  // The kernel's queue count: one per possible CPU.
  static unsigned QueueCount();

  // Whether this process may make the io_uring a queue needs; asked before
  // INIT agrees on the ring, since the kernel cannot go back on it.
  static bool CanServe();

 private:
  void Serve(unsigned qid);

  FuseDisk* const disk_;
  const int fuse_fd_;
  const unsigned depth_;
  const size_t payload_size_;
  base::UniqueFd stop_;  // eventfd every queue's ring polls
  std::vector<std::thread> threads_;
};

}  // namespace attach
