// UTF-16 <-> UTF-8 for the VHD engine on Windows (parent names and locator
// texts are UTF-16 on disk, the engine's paths UTF-8), as the POSIX base
// library offers them: strict, refusing lone surrogates and invalid bytes.
#pragma once

#include <string>

namespace ktplat {

bool Utf16ToUtf8(const std::u16string& text, std::string* out);
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

}  // namespace ktplat
