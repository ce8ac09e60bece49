// The Win32 API surface the library is written against: on Windows, the
// system's own headers. initguid.h must come first so that the vendor GUID
// of the virtual disk service is defined, not only declared.
#pragma once

#include <initguid.h>
#include <windows.h>
#include <virtdisk.h>
#include <shlwapi.h>
#include <rpc.h>
#include <stdio.h>
#include <stdarg.h>
#include <string.h>
#include <stdlib.h>

#define KT_TEXT(s) L##s
