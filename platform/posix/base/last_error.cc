// The calling thread's last-error slot.
#include "win32/system.h"

namespace {
thread_local DWORD last_error = 0;
}  // namespace

DWORD WINAPI GetLastError(void) { return last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }
