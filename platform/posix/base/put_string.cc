// _putws: wide text to standard output. The terminal side of Linux speaks
// UTF-8, so the text is converted; it goes through C stdio (not a raw write)
// so that it interleaves correctly with the host's own printf output.
#include <stdio.h>

#include <string>

#include "base/utf.h"
#include "win32/crt.h"

int _putws(const WCHAR* text) {
  if (text == nullptr) return -1;
  std::string utf8;
  try {
    if (!ktplat::Utf16ToUtf8(text, &utf8)) {
      // A lone surrogate cannot be written as UTF-8; show U+FFFD instead of
      // dropping the line.
      std::u16string repaired(text);
      for (size_t i = 0; i < repaired.size(); ++i) {
        char16_t c = repaired[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool paired = high && i + 1 < repaired.size() && repaired[i + 1] >= 0xDC00 &&
                      repaired[i + 1] <= 0xDFFF;
        if (paired) {
          ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          repaired[i] = 0xFFFD;
        }
      }
      if (!ktplat::Utf16ToUtf8(repaired, &utf8)) return -1;
    }
  } catch (...) {
    return -1;
  }
  utf8.push_back('\n');
  if (fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size()) return -1;
  return 0;
}
