// The one owner of a platform handle in the library: a file handle from
// CreateFileW or a disk handle from the virtual disk service, closed with
// CloseHandle when the scope ends, on every path. CloseHandle leaves the
// last-error value alone when it succeeds, so closing after a failure keeps
// the failure's code. Null and the invalid handle value both mean "nothing
// to close": a failed call may leave either behind.
#pragma once

#include "boundary/platform.h"

namespace ktvhd {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Gives up ownership: the caller closes the handle.
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void Close() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  // Where a service call stores the handle it returns.
  HANDLE* Receive() {
    Close();
    return &handle_;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace ktvhd
