// UTF-16 (the platform's wide text) <-> UTF-8 (what crosses into Linux).
#pragma once

#include <string>

#include "win32/types.h"

namespace base {

// False for text that is not valid UTF-16 (a lone surrogate); out is then
// unspecified. A null text is refused too.
KTVHD_PLATFORM_API bool Utf16ToUtf8(const WCHAR* text, std::string* out);
KTVHD_PLATFORM_API bool Utf16ToUtf8(const std::u16string& text, std::string* out);
// For text people read (debug output, the console): a lone surrogate
// becomes U+FFFD rather than losing the whole text.
KTVHD_PLATFORM_API std::string Utf16ToUtf8Replacing(const std::u16string& text);
// False for bytes that are not valid UTF-8.
KTVHD_PLATFORM_API bool Utf8ToUtf16(const std::string& text, std::u16string* out);

// A path for the operating system: false, with last-error
// ERROR_INVALID_NAME (123), for a null or invalid path.
KTVHD_PLATFORM_API bool PathToUtf8(const WCHAR* path, std::string* out);

}  // namespace base
