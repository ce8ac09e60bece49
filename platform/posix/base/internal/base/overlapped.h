// The asynchronous side of an OVERLAPPED (win32/synch.h): what a call that
// runs in the background does with the caller's structure and event.
#pragma once

#include "win32/types.h"

namespace base {

// Marks the call as running: Internal STATUS_PENDING, InternalHigh 0, the
// event reset. False (and nothing changed) when hEvent is not an event.
KTVHD_PLATFORM_API bool BeginOverlapped(LPOVERLAPPED overlapped);

// Stores the call's result and then sets the event. The caller's
// structure must still be valid, as the platform requires of it.
KTVHD_PLATFORM_API void CompleteOverlapped(LPOVERLAPPED overlapped, DWORD code);

}  // namespace base
