/*
 * Converts text between UTF-16 and UTF-8 in two passes: the first call measures the result, the
 * second fills a string of exactly that size.
 */
#include "wide_text.h"

#include <limits>

#include "win32/errors.h"

namespace vhd_env {

// The system's converters, told to fail on invalid input rather than
// substitute U+FFFD.
bool Utf16ToUtf8(const std::u16string& text, std::string* out) {
  out->clear();
  // The converters return 0 for failure and reject a zero length, so empty text must succeed here.
  if (text.empty()) return true;
  // The converters count in int; longer text is refused before the cast could change its length.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  // The explicit length keeps a terminator out of the count: U+00E9 alone needs 2 bytes.
  int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, nullptr, 0, nullptr,
                                   nullptr);
  if (needed <= 0) return false;
  out->resize(static_cast<size_t>(needed));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, &(*out)[0], needed,
                             nullptr, nullptr) == needed;
}

bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int length = static_cast<int>(text.size());
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  out->resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length,
                             reinterpret_cast<wchar_t*>(&(*out)[0]), needed) == needed;
}

}  // namespace vhd_env
