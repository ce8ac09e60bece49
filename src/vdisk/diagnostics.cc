#include "vdisk/diagnostics.h"

#include <stdarg.h>
#include <string.h>

namespace {

constexpr WCHAR kPrefix[] = KT_TEXT("[KT-VHD]");
constexpr size_t kPrefixChars = sizeof(kPrefix) / sizeof(WCHAR) - 1;
// The whole line, prefix and terminator included.
constexpr size_t kLineChars = 2048;
// The formatter may fill its window completely without a terminator when it
// cuts; the window stops one short of the end so the zero-filled last
// character always ends the line. A message therefore keeps 2039 characters.
constexpr size_t kMessageChars = kLineChars - kPrefixChars - 1;

// Restores the calling thread's last-error value on every way out.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD saved_;
};

}  // namespace

void _KTVHD_Log(const WCHAR* format, ...) {
  LastErrorKeeper keeper;
  WCHAR line[kLineChars] = {};
  memcpy(line, kPrefix, kPrefixChars * sizeof(WCHAR));

  va_list args;
  va_start(args, format);
  _vsnwprintf(line + kPrefixChars, kMessageChars, format, args);
  va_end(args);

  OutputDebugStringW(line);
  _putws(line);
}
