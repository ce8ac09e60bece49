// The Win32 API surface the library is written against: on Windows, the
// system's own headers. initguid.h must come first so that the vendor GUID
// of the virtual disk service is defined, not only declared.
#pragma once

// The library's code also builds against our POSIX layer, which has no min
// and max macros; keep windows.h from defining them here too.
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <initguid.h>
#include <windows.h>
#include <virtdisk.h>
#include <shlwapi.h>
#include <rpc.h>
// UNICODE_STRING, the record of NTDLL's path conversion entry points.
#include <winternl.h>
#include "virtdisk_errors.h"
#include <stdio.h>
#include <stdarg.h>
#include <string.h>
#include <stdlib.h>

#define KT_TEXT(s) L##s
