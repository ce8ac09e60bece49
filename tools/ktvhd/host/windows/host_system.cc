#define _CRT_RAND_S
#include <stdlib.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <time.h>
#include <windows.h>

#include <string>

#include "host/host_system.h"
#include "host/wide_text.h"

namespace ktvhd_tool {
namespace {

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

std::wstring Wide(const std::string& text) {
  WideString wide;
  if (!Utf8ToWide(text, &wide)) return std::wstring();
  return std::wstring(wide.begin(), wide.end());
}

std::string Utf8(const std::wstring& text) { return WideToUtf8(text.c_str(), text.size()); }

std::string SystemErrorText(DWORD code) { return "system error " + std::to_string(code); }

// A console shows escape sequences only once asked to.
bool EnableEscapes(DWORD which) {
  HANDLE console = GetStdHandle(which);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

// The library's lines are written through the C runtime's standard output,
// which the DLL shares with the tool (both use the same msvcrt), so moving
// descriptor 1 moves them.
namespace {

// The held lines' temporary file (removed when closed), or null.
FILE* held_lines = nullptr;

}  // namespace

FILE* SeparateResultsFromDiagnostics(DiagnosticLines lines) {
  fflush(stdout);
  const int output = _fileno(stdout);
  const int results = output < 0 ? -1 : _dup(output);
  if (results < 0) return stdout;
  const bool quiet = lines == DiagnosticLines::kHidden;
  const int nothing = quiet ? _open("NUL", _O_WRONLY) : -1;
  if (quiet && nothing < 0) {
    _close(results);
    return stdout;
  }
  FILE* held = lines == DiagnosticLines::kHeld ? tmpfile() : nullptr;
  // Text mode, as a console or a pipe takes the library's wide lines: as
  // multibyte text, not as UTF-16 bytes.
  if (held != nullptr) _setmode(_fileno(held), _O_TEXT);
  FILE* stream = _fdopen(results, "w");
  if (stream == nullptr) {
    _close(results);
    if (nothing >= 0) _close(nothing);
    if (held != nullptr) fclose(held);
    return stdout;
  }
  const int target = quiet ? nothing : held != nullptr ? _fileno(held) : _fileno(stderr);
  const bool moved = _dup2(target, output) == 0;
  if (nothing >= 0) _close(nothing);
  if (!moved) {
    fclose(stream);
    if (held != nullptr) fclose(held);
    return stdout;
  }
  held_lines = held;
  return stream;
}

void ShowHeldDiagnostics() {
  if (held_lines == nullptr) return;
  fflush(stdout);
  rewind(held_lines);
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, held_lines)) > 0) fwrite(buffer, 1, n, stderr);
  fflush(stderr);
  _dup2(_fileno(stderr), _fileno(stdout));
  fclose(held_lines);
  held_lines = nullptr;
}

LibraryLinesMuted::LibraryLinesMuted() : saved_output_(-1) {
  fflush(stdout);
  const int output = _fileno(stdout);
  const int nothing = output < 0 ? -1 : _open("NUL", _O_WRONLY);
  if (nothing < 0) return;
  saved_output_ = _dup(output);
  if (saved_output_ >= 0 && _dup2(nothing, output) != 0) {
    _close(saved_output_);
    saved_output_ = -1;
  }
  _close(nothing);
}

LibraryLinesMuted::~LibraryLinesMuted() {
  if (saved_output_ < 0) return;
  fflush(stdout);
  _dup2(saved_output_, _fileno(stdout));
  _close(saved_output_);
}

bool IsTerminal(Stream stream) {
  return _isatty(_fileno(stream == Stream::kOutput ? stdout : stderr)) != 0;
}

bool ColourWanted(Stream stream) {
  const bool output = stream == Stream::kOutput;
  if (!IsTerminal(stream)) return false;
  const char* no_colour = getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  const char* term = getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return false;
  return EnableEscapes(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

std::string AbsolutePath(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (wide.empty()) return path;
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return Utf8(full);
}

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsPathSeparator(folder.back())) return folder + name;
  return folder + "\\" + name;
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* folder, std::string* error) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    *error = "cannot find the temporary folder (" + SystemErrorText(GetLastError()) + ")";
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int suffix = 0;
    if (rand_s(&suffix) != 0) break;
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", suffix);
    const std::string candidate = JoinPath(Utf8(base), prefix + hex);
    if (CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
      *folder = candidate;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = "cannot create " + candidate + " (" + SystemErrorText(GetLastError()) + ")";
      return false;
    }
  }
  *error = "cannot find a new folder name in " + Utf8(base);
  return false;
}

bool EnsureFolder(const std::string& folder, std::string* error) {
  const std::wstring wide = Wide(folder);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }
  *error = "cannot create the folder " + folder + " (" + SystemErrorText(code) + ")";
  return false;
}

bool ListFolder(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(Wide(JoinPath(folder, "*")).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    const std::string name = Utf8(entry.cFileName);
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

bool FileSize(const std::string& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool AllocatedOnHost(const std::string& path, uint64_t* bytes) {
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(Wide(path).c_str(), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  *bytes = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

std::string UtcTimeText(int64_t seconds) {
  const __time64_t time = static_cast<__time64_t>(seconds);
  struct tm parts = {};
  if (!(_gmtime64_s(&parts, &time) == 0)) return std::string();
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return std::string();
  return text;
}

std::string ExecutablePath() {
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  if (length == 0 || length >= sizeof path / sizeof path[0]) return std::string();
  return Utf8(std::wstring(path, length));
}

bool RandomBytes(void* buffer, size_t count) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return false;
    for (size_t i = 0; i < sizeof value && count > 0; ++i, --count) {
      *bytes++ = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  return true;
}

bool AttachmentPossible(std::string* why_not) {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    *why_not = "the process token cannot be read (" + SystemErrorText(GetLastError()) + ")";
    return false;
  }
  ScopedHandle token(token_handle);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) ||
      elevation.TokenIsElevated == 0) {
    *why_not = "attaching a disk needs an elevated (administrator) process";
    return false;
  }
  return true;
}

bool ReadAt(const std::string& path, uint64_t offset, void* data, size_t count, size_t* got) {
  *got = 0;
  ScopedHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  char* bytes = static_cast<char*>(data);
  while (*got < count) {
    const uint64_t at = offset + *got;
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const size_t left = count - *got;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD read_now = 0;
    if (!ReadFile(file.get(), bytes + *got, chunk, &read_now, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return false;
    }
    if (read_now == 0) break;
    *got += read_now;
  }
  return true;
}

bool WriteAt(const std::string& path, uint64_t offset, const void* data, size_t count,
             std::string* error) {
  ScopedHandle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    *error = "cannot open " + path + " (" + SystemErrorText(GetLastError()) + ")";
    return false;
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN)) {
    *error = "cannot seek in " + path + " (" + SystemErrorText(GetLastError()) + ")";
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes, chunk, &written, nullptr) || written == 0) {
      *error = "cannot write to " + path + " (" + SystemErrorText(GetLastError()) + ")";
      return false;
    }
    bytes += written;
    count -= written;
  }
  if (!FlushFileBuffers(file.get())) {
    *error = "cannot flush " + path + " (" + SystemErrorText(GetLastError()) + ")";
    return false;
  }
  return true;
}

}  // namespace ktvhd_tool
