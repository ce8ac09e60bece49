#include "output_capture.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// Raised by OutputDebugStringW (Windows 10 and later) and OutputDebugStringA.
constexpr DWORD kDebugPrintWide = 0x4001000A;
constexpr DWORD kDebugPrintNarrow = 0x40010006;

// One capture at a time: the handler is process-wide.
std::vector<std::string>* g_debug_lines = nullptr;
// After a wide debug print, the system sends the same text once more in its
// narrow form; that copy is not a second line.
std::string g_last_wide;

std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text != 0; ++text) narrow.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return narrow;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (g_debug_lines == nullptr || record->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
  if (record->ExceptionCode == kDebugPrintWide) {
    g_last_wide = Narrow(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]));
    g_debug_lines->push_back(g_last_wide);
  } else if (record->ExceptionCode == kDebugPrintNarrow) {
    std::string text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    if (!g_last_wide.empty() && text == g_last_wide) {
      g_last_wide.clear();
    } else {
      g_debug_lines->push_back(text);
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

StandardOutputCapture::StandardOutputCapture(const std::wstring& file) : file_(file) {
  fflush(stdout);
  int target =
      _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (target < 0) return;
  saved_ = _dup(1);
  if (saved_ >= 0 && _dup2(target, 1) != 0) {
    _close(saved_);
    saved_ = -1;
  }
  _close(target);
}

StandardOutputCapture::~StandardOutputCapture() { Finish(); }

std::vector<std::string> StandardOutputCapture::Finish() {
  if (saved_ < 0) return {};
  fflush(stdout);
  _dup2(saved_, 1);
  _close(saved_);
  saved_ = -1;
  std::string text;
  FILE* written = _wfopen(file_.c_str(), L"rb");
  if (written != nullptr) {
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, written)) > 0) text.append(chunk, got);
    fclose(written);
  }
  DeleteFileW(file_.c_str());
  return SplitLines(text);
}

DebugOutputCapture::DebugOutputCapture() {
  g_debug_lines = new std::vector<std::string>();
  g_last_wide.clear();
  handler_ = AddVectoredExceptionHandler(1, OnException);
}

DebugOutputCapture::~DebugOutputCapture() {
  if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
  delete g_debug_lines;
  g_debug_lines = nullptr;
}

std::vector<std::string> DebugOutputCapture::lines() const {
  return g_debug_lines != nullptr ? *g_debug_lines : std::vector<std::string>();
}
