// The few wide-text runtime calls the library uses, with the semantics of the
// platform's C runtime (16-bit characters; "%s" in a wide format is wide text).
#pragma once

#include <stdarg.h>

#include "types.h"

KTPLAT_BEGIN_DECLS

// Case-insensitive compare (ASCII and Latin letters folded as the runtime does).
KTPLAT_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
// Writes at most count characters. Returns the number written without the
// terminator, or -1 when the output was cut; a NUL is stored only when it fits.
// Supports %s (wide, null prints "(null)"), %u, %d, %x, %X, %c and %%.
KTPLAT_API int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
// Writes the text and a newline to standard output (as UTF-8 on POSIX).
// Returns 0, or -1 when standard output refused it.
KTPLAT_API int _putws(const WCHAR* text);

KTPLAT_END_DECLS
