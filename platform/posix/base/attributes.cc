// GetFileAttributesW: the platform's attribute bits for a Linux object.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "base/reparse_store.h"
#include "base/utf.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/system.h"

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  std::string path;
  try {
    if (!base::PathToUtf8(lpFileName, &path)) return INVALID_FILE_ATTRIBUTES;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(base::ErrorFromErrnoForPath(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) {
    // A symbolic link is a reparse point; like the platform's directory
    // links, one that leads to a directory also reads as a directory.
    struct stat target;
    const bool to_directory = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT |
           (to_directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
  }
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!S_ISDIR(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (base::HasStoredReparseData(path)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes;
}
