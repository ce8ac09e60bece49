// GetFileType, GetFileInformationByHandle and SetEndOfFile: what a handle
// from CreateFileW is, and cutting its file at the file pointer. As in
// files.cc, a call that succeeds leaves the last-error value as it was.
//
// Linux objects in the platform's terms: regular files, folders and block
// devices are disk files; character devices are character files; FIFOs and
// sockets are pipes. The attribute bits are those GetFileAttributesW gives,
// plus FILE_ATTRIBUTE_DEVICE for anything that is neither a regular file
// nor a folder, which the platform's file systems never hold.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_object.h"
#include "base/reparse_store.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/system.h"

namespace {

std::shared_ptr<base::FileObject> FileFor(HANDLE h) {
  auto file = base::LookupHandleAs<base::FileObject>(h);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// 100-nanosecond intervals since 1601-01-01.
FILETIME FileTimeOf(const struct timespec& t) {
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;
  const int64_t seconds =
      static_cast<int64_t>(t.tv_sec) + static_cast<int64_t>(kSecondsFrom1601To1970);
  const uint64_t ticks = seconds < 0 ? 0
                                     : static_cast<uint64_t>(seconds) * 10000000ull +
                                           static_cast<uint64_t>(t.tv_nsec) / 100;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

}  // namespace

DWORD WINAPI GetFileType(HANDLE hFile) {
  auto file = FileFor(hFile);
  if (!file) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (fstat(file->descriptor(), &st) != 0) {
    base::SetLastErrorFromErrno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                       LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  auto file = FileFor(hFile);
  if (!file) return FALSE;
  if (lpFileInformation == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  struct stat st;
  if (fstat(file->descriptor(), &st) != 0) {
    base::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    attributes = FILE_ATTRIBUTE_ARCHIVE;
  } else {
    attributes = FILE_ATTRIBUTE_DEVICE;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) &&
      (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // A handle to the link itself (FILE_FLAG_OPEN_REPARSE_POINT) is one to a
  // reparse point, and so is a folder carrying stored reparse data.
  if (file->kind() == base::FileObject::Kind::kSymbolicLink ||
      (S_ISDIR(st.st_mode) && base::HasStoredReparseData(file->path()))) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t index = static_cast<uint64_t>(st.st_ino);
  BY_HANDLE_FILE_INFORMATION info = {};
  info.dwFileAttributes = attributes;
  info.ftCreationTime = FileTimeOf(st.st_ctim);
  info.ftLastAccessTime = FileTimeOf(st.st_atim);
  info.ftLastWriteTime = FileTimeOf(st.st_mtim);
  info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info.nFileSizeLow = static_cast<DWORD>(size);
  info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  info.nFileIndexLow = static_cast<DWORD>(index);
  *lpFileInformation = info;
  return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto file = FileFor(hFile);
  if (!file) return FALSE;
  if (file->kind() != base::FileObject::Kind::kFile || !(file->access() & base::kAccessWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const off_t position = lseek(file->descriptor(), 0, SEEK_CUR);
  if (position < 0) {
    base::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  struct stat st;
  if (fstat(file->descriptor(), &st) != 0) {
    base::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // Already ending there: nothing to do (a cut to the same size would
  // still dirty the last page on some file systems).
  if (st.st_size == position) return TRUE;
  int rc;
  do {
    rc = ftruncate(file->descriptor(), position);
  } while (rc != 0 && errno == EINTR);
  // A write-through handle's changes are on the disk when the call returns,
  // the new end of file among them.
  const int status_flags = fcntl(file->descriptor(), F_GETFL);
  if (rc == 0 && status_flags >= 0 && (status_flags & O_DSYNC)) {
    do {
      rc = fdatasync(file->descriptor());
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    base::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
