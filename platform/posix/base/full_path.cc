#include "base/full_path.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

#include "base/utf.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/system.h"

namespace base {
namespace {

// The platform's limit for any full path, in characters.
constexpr size_t kLongestPath = 32767;

bool CurrentDirectory(std::u16string* out, DWORD* error) {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      *error = ErrorFromErrno(errno);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
  if (!Utf8ToUtf16(buffer.data(), out)) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  return true;
}

}  // namespace

std::u16string CollapseComponents(const std::u16string& path, size_t from, bool rooted) {
  std::vector<std::u16string> parts;
  size_t start = from;
  while (start < path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    std::u16string part = path.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(std::move(part));
      }
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::u16string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += u'/';
    out += parts[i];
  }
  return out;
}

bool MakeFullPath(const std::u16string& path, std::u16string* full, DWORD* error) {
  if (path.empty()) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  std::u16string joined;
  if (path[0] == u'/') {
    joined = path;
  } else {
    if (!CurrentDirectory(&joined, error)) return false;
    joined += u'/';
    joined += path;
  }
  const std::u16string collapsed = CollapseComponents(joined, 0, true);
  *full = u"/" + collapsed;
  if (!collapsed.empty() && path.back() == u'/') *full += u'/';
  if (full->size() > kLongestPath) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  return true;
}

size_t FilePartOffset(const std::u16string& full) {
  size_t slash = full.rfind(u'/');
  return slash == std::u16string::npos ? 0 : slash + 1;
}

}  // namespace base

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR* lpFilePart) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  try {
    DWORD error = 0;
    if (!base::MakeFullPath(lpFileName, &full, &error)) {
      SetLastError(error);
      return 0;
    }
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const DWORD length = static_cast<DWORD>(full.size());
  // Too small: the platform reports the size needed, terminator included,
  // and leaves the buffer alone.
  if (lpBuffer == nullptr || nBufferLength <= length) return length + 1;
  full.copy(lpBuffer, full.size());
  lpBuffer[length] = 0;
  if (lpFilePart != nullptr) {
    size_t part = base::FilePartOffset(full);
    *lpFilePart = part < full.size() ? lpBuffer + part : nullptr;
  }
  return length;
}
