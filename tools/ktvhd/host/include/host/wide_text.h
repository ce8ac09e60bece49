// UTF-8 (what a shell hands us and what we print) <-> the library's wide
// text (UTF-16 code units, KTVHD_WCHAR).
#pragma once

#include <string>
#include <string_view>

#include "ktvhd.h"

namespace ktvhd_tool {

using WideString = std::basic_string<KTVHD_WCHAR>;

// False for bytes that are not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included); *out is then unspecified.
bool Utf8ToWide(std::string_view text, WideString* out);

// Never fails: a lone surrogate, which UTF-8 cannot carry, becomes U+FFFD so
// that whatever a file or the library holds can still be shown.
std::string WideToUtf8(const KTVHD_WCHAR* text, size_t count);
std::string WideToUtf8(const KTVHD_WCHAR* text);  // up to the first NUL
std::string WideToUtf8(const WideString& text);

}  // namespace ktvhd_tool
