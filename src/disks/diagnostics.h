// Diagnostic lines of the disk operations: "[KT-VHD]" and one message of the
// catalogue (messages.h), to the debugger output and to standard output, or
// off Windows where KTVHD_DIAGNOSTICS sends them (ktvhd.h).
#pragma once

#include "boundary/platform.h"

// Formats the message with the platform's wide printf rules (%s wide text,
// %u unsigned, %d signed; a null %s prints as the runtime prints it) and
// writes the line to both destinations. The calling thread's last-error value
// is the same afterwards as before, so a line never hides a service's code.
void _KTVHD_Log(const WCHAR* format, ...);
