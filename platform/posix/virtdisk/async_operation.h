// A merge or compaction a caller asked for with an OVERLAPPED: it runs on a
// thread of its own, and the handle keeps its record, so that
// GetVirtualDiskOperationProgress can tell how far it has come and, once it
// has ended, its result (until the handle's next operation replaces it).
//
// One operation at a time per handle. Closing the handle asks a running
// operation to stop at its next step boundary: it then ends with
// ERROR_OPERATION_ABORTED (or its own result, when it ended first), the
// disk's files are closed, and only then is the caller's event set.
//
// The thread is detached: it holds what it uses, and the caller waits for
// the event. A process that ends while an operation runs ends it as a
// crash would (the engine's operations are crash-safe); the module virtdisk
// is linked into (libKTVHD.so) must stay loaded until the event is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ktvhd_platform.h"
#include "vhd/progress.h"

namespace virtdisk {

class DiskHandle;

class AsyncOperation {
 public:
  explicit AsyncOperation(LPOVERLAPPED overlapped) : overlapped_(overlapped) {}

  LPOVERLAPPED overlapped() const { return overlapped_; }

  // The engine's progress callback: records the values; false once a stop
  // was asked for.
  bool Report(uint64_t done, uint64_t total);
  void RequestStop() { stop_requested_ = true; }
  void Finish(DWORD code);

  bool running() const;
  VIRTUAL_DISK_PROGRESS Progress() const;

 private:
  const LPOVERLAPPED overlapped_;
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex mutex_;
  VIRTUAL_DISK_PROGRESS progress_ = {ERROR_IO_PENDING, 0, 0};
};

// The work of one operation, run on the operation's thread with the handle
// alive: takes the handle's locks itself and returns the result.
using OperationWork = std::function<DWORD(DiskHandle& disk, const vhd::ProgressCallback& progress)>;

// Starts work on a thread of its own for overlapped and returns
// ERROR_IO_PENDING. Refused at once: an OVERLAPPED without an event
// (ERROR_NOT_SUPPORTED), an hEvent that is no event (ERROR_INVALID_HANDLE),
// another operation of the handle still running (ERROR_BUSY). The result comes
// through overlapped (win32/synch.h).
DWORD StartAsyncOperation(std::shared_ptr<DiskHandle> disk, LPOVERLAPPED overlapped,
                          OperationWork work);

}  // namespace virtdisk
