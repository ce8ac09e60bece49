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
    // A lone surrogate cannot be written as UTF-8: it shows as U+FFFD
    // rather than the line being dropped.
    utf8 = base::Utf16ToUtf8Replacing(text);
  } catch (...) {
    return -1;
  }
  utf8.push_back('\n');
  if (fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size()) return -1;
  return 0;
}
