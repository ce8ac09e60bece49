// UTF-16 (parent names and locator texts on disk) <-> UTF-8 (the engine's
// paths). Strict both ways: a lone surrogate, an overlong form or a byte
// that is not UTF-8 fails the conversion rather than being replaced, so a
// name is never silently changed on its way to or from the disk.
#pragma once

#include <string>

namespace vhd {

// False for text that is not valid UTF-16; *out is then unspecified.
bool Utf16ToUtf8(const std::u16string& text, std::string* out);
// False for bytes that are not valid UTF-8; *out is then unspecified.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

}  // namespace vhd
