// Length and case-insensitive comparison of wide text.
#include "win32/crt.h"
#include "win32/system.h"

namespace {

// The runtime's folding in the "C" locale as the library meets it: ASCII
// letters and the Latin-1 capitals (U+00C0..U+00DE without the multiplication
// sign) compare as their lower-case forms.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<char16_t>(c + 0x20);
  return c;
}

}  // namespace

int WINAPI lstrlenW(LPCWSTR lpString) {
  if (lpString == nullptr) return 0;
  int length = 0;
  while (lpString[length] != 0) ++length;
  return length;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  // The runtime reports a null argument as an invalid parameter and returns
  // _NLSCMPERROR; there is no handler to call here, so only the value stays.
  if (a == nullptr || b == nullptr) return 0x7fffffff;
  for (;; ++a, ++b) {
    const int fa = FoldCase(*a);
    const int fb = FoldCase(*b);
    if (fa != fb) return fa - fb;
    if (fa == 0) return 0;
  }
}
