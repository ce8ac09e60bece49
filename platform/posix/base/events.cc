// CreateEventW, SetEvent, ResetEvent, WaitForSingleObject and
// GetOverlappedResult, over a mutex and a condition variable per event.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/handle_table.h"
#include "base/overlapped.h"
#include "win32/errors.h"
#include "win32/synch.h"
#include "win32/system.h"

namespace base {
namespace {

// A finished call's Internal: its code with this bit set (see synch.h).
constexpr ULONG_PTR kCompletedBit = ULONG_PTR{1} << 32;

class EventObject final : public HandleObject {
 public:
  EventObject(bool manual_reset, bool signalled)
      : manual_reset_(manual_reset), signalled_(signalled) {}

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
    }
    // Every waiter of a manual-reset event goes; one of an auto-reset one.
    if (manual_reset_) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }

  // True once set within the time; an auto-reset event is reset again.
  bool Wait(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto is_set = [this] { return signalled_; };
    if (milliseconds == INFINITE) {
      changed_.wait(lock, is_set);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), is_set)) {
      return false;
    }
    if (!manual_reset_) signalled_ = false;
    return true;
  }

 private:
  const bool manual_reset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
};

ULONG_PTR LoadInternal(const OVERLAPPED* overlapped) {
  return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

}  // namespace

bool BeginOverlapped(LPOVERLAPPED overlapped) {
  auto event = LookupHandleAs<EventObject>(overlapped->hEvent);
  if (!event) return false;
  event->Reset();
  overlapped->InternalHigh = 0;
  __atomic_store_n(&overlapped->Internal, ULONG_PTR{STATUS_PENDING}, __ATOMIC_RELEASE);
  return true;
}

void CompleteOverlapped(LPOVERLAPPED overlapped, DWORD code) {
  // Looked up first: once Internal says finished, the caller may free the
  // structure at any moment.
  auto event = LookupHandleAs<EventObject>(overlapped->hEvent);
  __atomic_store_n(&overlapped->Internal, kCompletedBit | code, __ATOMIC_RELEASE);
  if (event) event->Set();
}

}  // namespace base

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  if (lpName != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  try {
    return base::RegisterHandle(
        std::make_shared<base::EventObject>(bManualReset != FALSE, bInitialState != FALSE));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = base::LookupHandleAs<base::EventObject>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = base::LookupHandleAs<base::EventObject>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto event = base::LookupHandleAs<base::EventObject>(hHandle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return event->Wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  while (base::LoadInternal(lpOverlapped) == STATUS_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    auto event = base::LookupHandleAs<base::EventObject>(lpOverlapped->hEvent);
    if (!event) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Set only after Internal is stored. An event something else set
    // (a manual-reset one stays set) is waited for again, gently.
    event->Wait(INFINITE);
    if (base::LoadInternal(lpOverlapped) == STATUS_PENDING) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const ULONG_PTR internal = base::LoadInternal(lpOverlapped);
  *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  const DWORD code = static_cast<DWORD>(internal & ~base::kCompletedBit);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}
