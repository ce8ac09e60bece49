// UTF-8 (the engine's paths) <-> UTF-16 (the Win32 file API's) for the
// engine's environment on Windows, through the system's converters: strict,
// refusing lone surrogates and invalid bytes, as the engine's own
// conversion of on-disk names is.
#pragma once

#include <string>

namespace vhd_env {

bool Utf16ToUtf8(const std::u16string& text, std::string* out);
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

}  // namespace vhd_env
