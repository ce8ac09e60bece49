// Echo, Cat and Same: very small files of raw UTF-16LE text, no byte-order
// mark and no terminator.
#include <string.h>

#include "boundary/platform.h"
#include "boundary/scoped_handle.h"
#include "ktvhd.h"
#include "links/text_limits.h"

// Older SDK headers (mingw-w64's among them) lack this code.
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace {

using ktvhd::ScopedHandle;

// A text file is a plain disk file. Reading a FIFO or a device would wait
// for a peer or return whatever the device makes up, and writing one would
// feed it; a handle to a reparse point itself (a symbolic link opened with
// FILE_FLAG_OPEN_REPARSE_POINT) names another file that the caller never
// chose. Checked on the open handle, so the name cannot change in between.
DWORD PlainFileError(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return ERROR_BAD_FILE_TYPE;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return GetLastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_STOPPED_ON_SYMLINK;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return ERROR_BAD_FILE_TYPE;
  }
  return ERROR_SUCCESS;
}

// Opens an existing plain file for reading, or sets last-error and returns
// an invalid handle.
HANDLE OpenForReading(const KTVHD_WCHAR* path) {
  ScopedHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return INVALID_HANDLE_VALUE;
  const DWORD error = PlainFileError(file.get());
  if (error != ERROR_SUCCESS) {
    file.Close();
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return file.Release();
}

}  // namespace

int32_t Echo(const KTVHD_WCHAR* path, const KTVHD_WCHAR* text, int32_t count) {
  // Checked before the open, which may create the file.
  if (text == nullptr || count < 1 || count > ktvhd::kLongestLinkText) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return 0;
  }
  // Write-through: the text is on the disk when the call returns. No
  // sharing, so nobody reads a half-written link. A symbolic link at the
  // path is opened itself, not followed, and then refused like a FIFO or a
  // device: the text goes into a plain file or a new one, never through a
  // link someone else planted. So the open must not truncate; the file is
  // cut behind the text instead.
  ScopedHandle file(CreateFileW(
      path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return 0;
  DWORD result = PlainFileError(file.get());
  if (result != ERROR_SUCCESS) {
    file.Close();
    SetLastError(result);
    return 0;
  }
  const DWORD bytes = static_cast<DWORD>(count) * sizeof(KTVHD_WCHAR);
  DWORD written = 0;
  if (!WriteFile(file.get(), text, bytes, &written, nullptr)) {
    result = GetLastError();
  } else if (written != bytes) {
    result = ERROR_WRITE_FAULT;
  } else if (!SetEndOfFile(file.get())) {
    result = GetLastError();
  }
  file.Close();
  SetLastError(result);
  return result == ERROR_SUCCESS ? 1 : 0;
}

uint32_t Cat(const KTVHD_WCHAR* path, KTVHD_WCHAR* buffer) {
  ScopedHandle file(OpenForReading(path));
  if (!file.valid()) return 0;
  DWORD read = 0;
  DWORD result = ERROR_SUCCESS;
  if (!ReadFile(file.get(), buffer, ktvhd::kTextWindowBytes, &read, nullptr)) {
    result = GetLastError();
  }
  // A full window means the text may go on beyond it.
  if (read == ktvhd::kTextWindowBytes) result = ERROR_NOT_ENOUGH_MEMORY;
  // The 16-bit zero goes at byte offset `read`, even after a full window
  // (the caller's buffer holds 522 bytes). After an odd count it straddles
  // two characters, so one more zero byte makes the next whole character a
  // terminator too: bytes read..read+2 stay within the 522.
  BYTE* bytes = reinterpret_cast<BYTE*>(buffer);
  memset(bytes + read, 0, (read % 2 == 0) ? 2 : 3);
  file.Close();
  SetLastError(result);
  return read;
}

int32_t Same(const KTVHD_WCHAR* first, const KTVHD_WCHAR* second) {
  ScopedHandle first_file(OpenForReading(first));
  if (!first_file.valid()) return 0;
  ScopedHandle second_file(OpenForReading(second));
  if (!second_file.valid()) return 0;
  KTVHD_WCHAR first_window[ktvhd::kLinkBufferChars];
  KTVHD_WCHAR second_window[ktvhd::kLinkBufferChars];
  // Window by window to the end of both files: a disk file's read returns
  // the whole count except at its end, so the counts differ only there.
  for (;;) {
    DWORD a = 0;
    DWORD b = 0;
    if (!ReadFile(first_file.get(), first_window, ktvhd::kTextWindowBytes, &a, nullptr) ||
        !ReadFile(second_file.get(), second_window, ktvhd::kTextWindowBytes, &b, nullptr)) {
      return 0;  // the read's error stays as last-error
    }
    if (a != b || memcmp(first_window, second_window, a) != 0) break;
    if (a == 0) {
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return 0;
}
