// CreateFileW, ReadFile, WriteFile and CloseHandle over POSIX descriptors.
//
// As on the platform, a call that succeeds leaves the last-error value as it
// was, so a caller cleaning up after a failure keeps the failure's code;
// CreateFileW is the exception and always reports whether the file existed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "base/file_object.h"
#include "base/share_mode.h"
#include "base/utf.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/system.h"

namespace base {

FileObject::FileObject(Kind kind, base::UniqueFd fd, base::UniqueFd lock_fd, AccessKinds access,
                       DWORD desired_access, std::string path)
    : kind_(kind),
      fd_(std::move(fd)),
      lock_fd_(std::move(lock_fd)),
      access_(access),
      desired_access_(desired_access),
      path_(std::move(path)) {
  if (lock_fd_.get() == fd_.get()) lock_fd_.Release();
}

FileObject::~FileObject() = default;

namespace {

constexpr DWORD kKnownShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct OpenRequest {
  std::string path;
  DWORD desired_access;
  AccessKinds access;
  DWORD share_mode;
  DWORD disposition;
  DWORD flags;
};

// What an open produced: the handle's object, or the platform error.
struct OpenResult {
  std::shared_ptr<FileObject> object;
  DWORD error = ERROR_SUCCESS;
  bool existed = false;
};

OpenResult Failure(DWORD error) {
  OpenResult result;
  result.error = error;
  return result;
}

OpenResult FailureFromErrno(int err, const std::string& path) {
  return Failure(ErrorFromErrnoForPath(err, path));
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Records the open's access and share mode against the other opens of its
// file. Returns the lock descriptor (possibly invalid) or sets *error.
bool ClaimShares(int fd, const OpenRequest& request, base::UniqueFd* lock_fd, DWORD* error) {
  if (request.access == 0) return true;
  bool writable = false;
  *lock_fd = OpenLockDescriptor(fd, &writable);
  *error = ClaimShareAccess(lock_fd->get(), writable, request.access, request.share_mode);
  return *error == ERROR_SUCCESS;
}

OpenResult OpenSymbolicLink(base::UniqueFd link_fd, const OpenRequest& request) {
  if (request.disposition == CREATE_NEW) return Failure(ERROR_FILE_EXISTS);
  OpenResult result;
  result.existed = true;
  // The link itself has no data to read or write, and the platform checks
  // no share modes on it either.
  result.object =
      std::make_shared<FileObject>(FileObject::Kind::kSymbolicLink, std::move(link_fd),
                                   base::UniqueFd(), 0, request.desired_access, request.path);
  return result;
}

OpenResult OpenDirectory(const OpenRequest& request) {
  if (!(request.flags & FILE_FLAG_BACKUP_SEMANTICS)) return Failure(ERROR_ACCESS_DENIED);
  switch (request.disposition) {
    case CREATE_NEW:
      return Failure(ERROR_FILE_EXISTS);
    case CREATE_ALWAYS:
    case TRUNCATE_EXISTING:
      return Failure(ERROR_ACCESS_DENIED);
    default:
      break;
  }
  int flags = O_RDONLY | O_DIRECTORY;
  if (request.flags & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  base::UniqueFd fd(OpenRetrying(request.path.c_str(), flags));
  if (!fd.valid()) return FailureFromErrno(errno, request.path);
  OpenResult result;
  base::UniqueFd lock_fd;
  if (!ClaimShares(fd.get(), request, &lock_fd, &result.error)) return result;
  result.existed = true;
  result.object =
      std::make_shared<FileObject>(FileObject::Kind::kDirectory, std::move(fd), std::move(lock_fd),
                                   request.access, request.desired_access, request.path);
  return result;
}

int DataOpenFlags(const OpenRequest& request) {
  const bool read = request.access & kAccessRead;
  const bool write = request.access & kAccessWrite;
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  const bool overwrite_access =
      request.desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  if (write && !overwrite_access) flags |= O_APPEND;  // FILE_APPEND_DATA alone
  if (request.flags & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  if (request.flags & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  return flags;
}

// The platform's CreateFileW returns at once for a pipe or a device, whether
// or not anyone is at the other end; open() of a FIFO would wait for a
// peer. So the open itself never blocks, and the handle's reads and writes
// block again afterwards, as the platform's synchronous ones do.
bool ClearNonBlocking(int fd) {
  const int status_flags = fcntl(fd, F_GETFL);
  return status_flags >= 0 && fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0;
}

OpenResult OpenRegularFile(const OpenRequest& request) {
  const int flags = DataOpenFlags(request) | O_NONBLOCK;
  const mode_t mode = (request.flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const char* path = request.path.c_str();
  base::UniqueFd fd;
  bool created = false;
  switch (request.disposition) {
    case CREATE_NEW:
      fd.Reset(OpenRetrying(path, flags | O_CREAT | O_EXCL, mode));
      created = fd.valid();
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Create-or-open in two steps so we know which happened: the platform
      // reports an existing file with ERROR_ALREADY_EXISTS on success.
      for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        fd.Reset(OpenRetrying(path, flags | O_CREAT | O_EXCL, mode));
        created = fd.valid();
        if (fd.valid() || errno != EEXIST) break;
        fd.Reset(OpenRetrying(path, flags));
        if (!fd.valid() && errno != ENOENT) break;
      }
      break;
    default:  // OPEN_EXISTING, TRUNCATE_EXISTING
      fd.Reset(OpenRetrying(path, flags));
      break;
  }
  if (!fd.valid()) {
    if (errno == EEXIST) return Failure(ERROR_FILE_EXISTS);
    // Access to a symbolic link refused by O_NOFOLLOW cannot happen here:
    // the caller handled links. ELOOP therefore means a loop on the way.
    return FailureFromErrno(errno, request.path);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    const int error = errno;
    if (created) unlink(path);  // nobody may see a file whose open failed
    return FailureFromErrno(error, request.path);
  }
  if (S_ISDIR(st.st_mode)) return Failure(ERROR_ACCESS_DENIED);  // became one meanwhile
  if (!ClearNonBlocking(fd.get())) {
    const int error = errno;
    if (created) unlink(path);  // nobody may see a file whose open failed
    return FailureFromErrno(error, request.path);
  }

  OpenResult result;
  base::UniqueFd lock_fd;
  if (!ClaimShares(fd.get(), request, &lock_fd, &result.error)) {
    if (created) unlink(path);  // nobody may see a file whose open failed
    return result;
  }
  // Truncation only after the share check: a refused open must not have
  // destroyed the other opener's data.
  const bool truncate = !created && (request.disposition == CREATE_ALWAYS ||
                                     request.disposition == TRUNCATE_EXISTING);
  if (truncate && st.st_size != 0 && ftruncate(fd.get(), 0) != 0) {
    return FailureFromErrno(errno, request.path);
  }
  result.existed = !created;
  result.object =
      std::make_shared<FileObject>(FileObject::Kind::kFile, std::move(fd), std::move(lock_fd),
                                   request.access, request.desired_access, request.path);
  return result;
}

OpenResult Open(const OpenRequest& request) {
  if (request.flags & FILE_FLAG_OPEN_REPARSE_POINT) {
    base::UniqueFd link_fd(OpenRetrying(request.path.c_str(), O_PATH | O_NOFOLLOW));
    struct stat st;
    if (link_fd.valid() && fstat(link_fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return OpenSymbolicLink(std::move(link_fd), request);
    }
  }
  struct stat st;
  if (stat(request.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OpenDirectory(request);
  return OpenRegularFile(request);
}

}  // namespace
}  // namespace base

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  // Descriptors are never inherited, and new files take their mode from the
  // umask: security attributes and templates have nothing to add here.
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  using namespace base;
  try {
    OpenRequest request;
    if (!PathToUtf8(lpFileName, &request.path)) return INVALID_HANDLE_VALUE;
    if (request.path.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    request.desired_access = dwDesiredAccess;
    request.access = AccessKindsOf(dwDesiredAccess);
    request.share_mode = dwShareMode;
    request.disposition = dwCreationDisposition;
    request.flags = dwFlagsAndAttributes;
    const bool bad_disposition =
        dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING;
    const bool truncate_without_write =
        dwCreationDisposition == TRUNCATE_EXISTING && !(request.access & kAccessWrite);
    if ((dwShareMode & ~kKnownShareBits) != 0 || bad_disposition || truncate_without_write) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    OpenResult result = Open(request);
    if (!result.object) {
      SetLastError(result.error);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterHandle(std::move(result.object));
    const bool reports_existing =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    SetLastError(reports_existing && result.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return INVALID_HANDLE_VALUE;
}

namespace {

// The file object behind h, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<base::FileObject> FileFor(HANDLE h) {
  auto file = base::LookupHandleAs<base::FileObject>(h);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  auto file = FileFor(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) {  // no handle of ours is opened for overlapped I/O
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file->kind() == base::FileObject::Kind::kDirectory) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!(file->access() & base::kAccessRead)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // One call reads as much as the file holds up to the count, as the
  // platform's synchronous reads of a disk file do.
  char* out = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    ssize_t n = read(file->descriptor(), out + done, nNumberOfBytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
      base::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  auto file = FileFor(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file->kind() == base::FileObject::Kind::kDirectory) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!(file->access() & base::kAccessWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const char* in = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = write(file->descriptor(), in + done, nNumberOfBytesToWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
      base::SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (!base::UnregisterHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
