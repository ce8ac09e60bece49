// Process-wide table of platform handles. Every HANDLE our platform layer
// gives out (files, directories, virtual disks) names an object in this
// table, so CloseHandle can release any of them and a stale or forged value
// is refused with ERROR_INVALID_HANDLE instead of being dereferenced.
#pragma once

#include <memory>

#include "win32/types.h"

namespace base {

class KTVHD_PLATFORM_API HandleObject {
 public:
  virtual ~HandleObject();
  // Called once when the handle is closed, outside the table's lock; the
  // object lives on while a caller still holds it (a call in progress).
  virtual void HandleClosed() {}
};

// Stores obj and returns its handle value (never null, never
// INVALID_HANDLE_VALUE).
KTVHD_PLATFORM_API HANDLE RegisterHandle(std::shared_ptr<HandleObject> obj);

// The object behind h, kept alive for the caller even if another thread
// closes h meanwhile; null when h is not a live handle.
KTVHD_PLATFORM_API std::shared_ptr<HandleObject> LookupHandle(HANDLE h);

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// Removes h from the table; the object is destroyed once its last user lets
// go of it. False when h is not a live handle.
KTVHD_PLATFORM_API bool UnregisterHandle(HANDLE h);

// Number of live handles (tests use it to check that nothing leaks).
KTVHD_PLATFORM_API size_t LiveHandleCount();

}  // namespace base
