// The Win32 API surface the library is written against, as our POSIX platform
// layer provides it. The Windows build puts platform/windows/include on the
// include path instead, where this header pulls in the system's own headers.
#pragma once

#include "win32/types.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/system.h"
#include "win32/synch.h"
#include "win32/rpc.h"
#include "win32/crt.h"
#include "win32/virtdisk.h"

// Wide literal of the platform's character type.
#define KT_TEXT(s) u##s
