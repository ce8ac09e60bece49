// Test hook on the debugger-output channel: an observer sees every string
// passed to OutputDebugStringW, in every thread, besides its normal delivery.
#pragma once

#include <functional>
#include <string>

#include "win32/types.h"

namespace base {

// Receives the text exactly as sent (UTF-16, without terminator); a null
// string is delivered as empty text.
using DebugOutputObserver = std::function<void(const std::u16string& text)>;

// Installs observer (an empty function removes it) and returns the one it
// replaces. Calls are serialised: the observer runs under a lock, so after
// this returns the previous observer is never called again. An observer
// must not itself call OutputDebugStringW or SetDebugOutputObserver.
KTVHD_PLATFORM_API DebugOutputObserver SetDebugOutputObserver(DebugOutputObserver observer);

}  // namespace base
