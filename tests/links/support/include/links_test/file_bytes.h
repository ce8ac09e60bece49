// Whole-file reads and writes through the platform's own file calls, so the
// link tests see the bytes exactly as the library's callers would.
#pragma once

#include <stdint.h>

#include <vector>

#include "ktvhd_test/scratch_dir.h"

namespace links_test {

using ktvhd_test::WString;

using Bytes = std::vector<uint8_t>;

// The file's whole content; false when it cannot be opened or read.
bool ReadBytes(const WString& path, Bytes* content);
// Replaces the file's content; false on any failure.
bool WriteBytes(const WString& path, const Bytes& content);
// True when anything exists at path.
bool Exists(const WString& path);
// The UTF-16LE bytes of text (what a wide-text file holds).
Bytes Utf16Le(const WString& text);
// A text of count copies of c.
WString Repeat(KTVHD_WCHAR c, size_t count);

}  // namespace links_test
