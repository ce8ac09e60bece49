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
// A queue whose setup fails (no io_uring, a refused registration) leaves the
// ring unused: requests then stay on /dev/fuse, whose workers serve them.
//
// Measured (attach_bench, a loop device over the file, against a buffered
// loop on a raw file): at depth 1 the ring answers 0.8-0.9 of the loop's
// rate where /dev/fuse gave 0.5-0.6; at depth 32 it stays near 0.7 (and
// 0.5 with four jobs) where /dev/fuse workers reach 0.8-1.0. The profile of
// the ring's threads at depth 32 is 35 % finish_task_switch and 11 %
// raise_softirq: the requests spread over many queues, so each thread
// sleeps and is woken for nearly every request, and completing the loop's
// request from the issuing CPU's thread sends the block completion to the
// CPU of the submitter. Tried and left out, none above 0.7 at depth 32:
// threads not bound to their CPU; nice -10; SCHED_FIFO (worse, 0.4: the
// thread then preempts the loop worker that issues on the same CPU); four
// more threads with entries on every queue; four such threads instead of
// one per CPU; polling for 30 us before sleeping.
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
