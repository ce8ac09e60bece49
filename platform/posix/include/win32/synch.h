// Events, waiting, and the end of an asynchronous call (the kernel32
// synchronization part of the platform).
//
// An OVERLAPPED passed to an asynchronous call (the virtual disk service's
// merge and compaction) must name an event in hEvent. The call resets the
// event, sets Internal to STATUS_PENDING and returns ERROR_IO_PENDING; when
// the work has ended it stores the result in Internal and sets the event.
// Internal then holds the result's Win32 code with bit 32 set, a value no
// NT status takes, so that a finished call never reads as pending; callers
// read the result with GetOverlappedResult, as on the platform.
#pragma once

#include "types.h"

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STATUS_PENDING 0x00000103u

#define HasOverlappedIoCompleted(lpOverlapped) \
  (__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING)

KTVHD_PLATFORM_BEGIN_DECLS

// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED. The security
// attributes are ignored (the handle is never inherited).
KTVHD_PLATFORM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes,
                                              BOOL bManualReset, BOOL bInitialState,
                                              LPCWSTR lpName);
KTVHD_PLATFORM_API BOOL WINAPI SetEvent(HANDLE hEvent);
KTVHD_PLATFORM_API BOOL WINAPI ResetEvent(HANDLE hEvent);
// Waits for an event (the only object that can be waited for here):
// WAIT_OBJECT_0 once it is set (an auto-reset event is reset again),
// WAIT_TIMEOUT after dwMilliseconds, WAIT_FAILED with ERROR_INVALID_HANDLE
// for anything that is not an event.
KTVHD_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// The result of the asynchronous call that was given lpOverlapped. Still
// running: with bWait, waits for lpOverlapped->hEvent (ERROR_INVALID_PARAMETER
// when it names none); without, fails with ERROR_IO_INCOMPLETE. Then TRUE
// when the call succeeded, else FALSE with its code as the last error.
// *lpNumberOfBytesTransferred is InternalHigh (0 for the disk service's
// calls). hFile is not used: the OVERLAPPED says everything.
KTVHD_PLATFORM_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                                   LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

KTVHD_PLATFORM_END_DECLS
