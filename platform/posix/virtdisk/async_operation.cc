#include "async_operation.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/overlapped.h"
#include "call_guard.h"
#include "disk_handle.h"

namespace virtdisk {

bool AsyncOperation::Report(uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.CurrentValue = done;
  progress_.CompletionValue = total;
  return !stop_requested_;
}

void AsyncOperation::Finish(DWORD code) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.OperationStatus = code;
}

bool AsyncOperation::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_.OperationStatus == ERROR_IO_PENDING;
}

VIRTUAL_DISK_PROGRESS AsyncOperation::Progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

DWORD StartAsyncOperation(std::shared_ptr<DiskHandle> disk, LPOVERLAPPED overlapped,
                          OperationWork work) {
  // The platform completes an OVERLAPPED without an event through the disk
  // handle itself, which cannot be waited for here.
  if (overlapped->hEvent == nullptr) return ERROR_NOT_SUPPORTED;
  auto operation = std::make_shared<AsyncOperation>(overlapped);
  if (!disk->BeginOperation(operation)) return ERROR_BUSY;
  if (!base::BeginOverlapped(overlapped)) {
    operation->Finish(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  auto run = [disk, operation, overlapped, work = std::move(work)]() mutable {
    const DWORD code = WithoutExceptions([&] {
      return work(*disk, [&operation](uint64_t done, uint64_t total) {
        return operation->Report(done, total);
      });
    });
    operation->Finish(code);
    // The last reference, when the handle was closed meanwhile: the files
    // close (and their locks go) before the caller learns of the end.
    disk.reset();
    base::CompleteOverlapped(overlapped, code);
  };
  try {
    // Detached: the thread holds everything it uses, and the caller waits
    // for the event, not for the thread.
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    operation->Finish(ERROR_NOT_ENOUGH_MEMORY);
    base::CompleteOverlapped(overlapped, ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_IO_PENDING;
}

}  // namespace virtdisk
