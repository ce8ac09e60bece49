// The few wide-text runtime calls the library uses, with the semantics of the
// platform's C runtime (16-bit characters; "%s" in a wide format is wide text).
#pragma once

#include <stdarg.h>

#include "types.h"

KTVHD_PLATFORM_BEGIN_DECLS

// Case-insensitive compare (ASCII and Latin letters folded as the runtime does).
KTVHD_PLATFORM_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
// Writes at most count characters. Returns the number written without the
// terminator, or -1 when the output was cut; a NUL is stored only when it fits.
// A format with a conversion not listed here is refused: -1, and an empty
// buffer when count > 0.
//   conversions: %s wide text (null prints "(null)"), %hs and %S narrow text
//     (UTF-8, or bytes as Latin-1 when not valid UTF-8), %c wide character,
//     %hc and %C narrow character, %d %i signed, %u unsigned, %x %X hex,
//     %o octal, %p the pointer as 16 upper-case hex digits, %% a percent;
//   flags: - (left-justify), 0 (zero-pad numbers), + and space (sign of
//     signed decimals), # (0x or 0X before non-zero hex);
//   width and precision: digits or * (taken from the arguments; a negative
//     width left-justifies, a negative precision is none); precision cuts
//     text and gives numbers a minimum of digits;
//   argument sizes: none, l and w 32 bits (long is 32 bits on the platform),
//     hh 8, h 16, ll and I64 64, I32 32, I and z pointer-sized.
KTVHD_PLATFORM_API int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
// Writes the text and a newline to standard output (as UTF-8 on POSIX).
// Returns 0, or -1 when standard output refused it.
KTVHD_PLATFORM_API int _putws(const WCHAR* text);

KTVHD_PLATFORM_END_DECLS
