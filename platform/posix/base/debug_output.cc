// OutputDebugStringW on Linux.
//
// On Windows the text goes to an attached debugger (or a viewer such as
// DebugView) and nowhere else: it never appears on the program's own
// streams and costs nothing when nobody listens. The system log at debug
// priority is the Linux channel with the same character: a system-wide sink
// outside the program's stdout/stderr that an administrator can watch
// (journalctl -p debug, or the syslog daemon's debug file) and that default
// configurations filter out. We never call openlog, so the host's own
// syslog identity and options are left as it set them.
#include <syslog.h>

#include <mutex>
#include <string>

#include "base/debug_output.h"
#include "base/utf.h"
#include "win32/system.h"

namespace base {
namespace {

struct ObserverSlot {
  std::mutex mutex;
  DebugOutputObserver observer;
};

ObserverSlot& Slot() {
  static ObserverSlot* slot = new ObserverSlot;  // outlives static destructors
  return *slot;
}

}  // namespace

DebugOutputObserver SetDebugOutputObserver(DebugOutputObserver observer) {
  ObserverSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  DebugOutputObserver previous = std::move(slot.observer);
  slot.observer = std::move(observer);
  return previous;
}

}  // namespace base

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  // Like the original, this call never changes the caller's last-error.
  const DWORD saved_error = GetLastError();
  try {
    std::u16string text;
    if (lpOutputString != nullptr) text = lpOutputString;
    syslog(LOG_USER | LOG_DEBUG, "%s", base::Utf16ToUtf8Replacing(text).c_str());
    base::ObserverSlot& slot = base::Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.observer) slot.observer(text);
  } catch (...) {
    // Debug output is best effort and must not unwind into C callers.
  }
  SetLastError(saved_error);
}
