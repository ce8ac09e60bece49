#include "disks/diagnostics.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

#if !defined(_WIN32)
// Where a host or an operator wants the lines (KTVHD_DIAGNOSTICS, ktvhd.h),
// read at each line so that a host may set it at any time before.
enum class Route { kDebugAndStandardOutput, kDebugAndStandardError, kNowhere };

Route LineRoute() {
  const char* value = getenv("KTVHD_DIAGNOSTICS");
  if (value == nullptr) return Route::kDebugAndStandardOutput;
  if (strcmp(value, "stderr") == 0) return Route::kDebugAndStandardError;
  if (strcmp(value, "off") == 0) return Route::kNowhere;
  return Route::kDebugAndStandardOutput;
}

// As _putws writes to standard output: UTF-8 through C stdio, one newline.
void PutLineToStandardError(const WCHAR* line) {
  char bytes[kLineChars * 3 + 1];
  const int count =
      WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof(bytes), nullptr, nullptr);
  if (count <= 0) return;
  bytes[count - 1] = '\n';
  fwrite(bytes, 1, static_cast<size_t>(count), stderr);
}
#endif

}  // namespace

void _KTVHD_Log(const WCHAR* format, ...) {
  LastErrorKeeper keeper;
#if !defined(_WIN32)
  const Route route = LineRoute();
  if (route == Route::kNowhere) return;
#endif
  WCHAR line[kLineChars] = {};
  memcpy(line, kPrefix, kPrefixChars * sizeof(WCHAR));

  va_list args;
  va_start(args, format);
  _vsnwprintf(line + kPrefixChars, kMessageChars, format, args);
  va_end(args);

  OutputDebugStringW(line);
#if !defined(_WIN32)
  if (route == Route::kDebugAndStandardError) {
    PutLineToStandardError(line);
    return;
  }
#endif
  _putws(line);
}
