// DeviceIoControl for the reparse-point control codes.
#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <dirent.h>
#include <unistd.h>

#include <string.h>

#include <vector>

#include "base/file_object.h"
#include "base/reparse_store.h"
#include "base/unique_fd.h"
#include "base/win32_error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/system.h"

namespace {

using base::FileObject;

constexpr DWORD kErrorMoreData = 234;             // ERROR_MORE_DATA
constexpr DWORD kErrorReparseTagMismatch = 4394;  // ERROR_REPARSE_TAG_MISMATCH
constexpr size_t kReparseHeader = 8;              // tag, data length, reserved
// MountPointReparseBuffer: four 16-bit name fields, then the name area.
constexpr size_t kMountPointNameArea = 16;

uint16_t Get16(const BYTE* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool NameFits(const BYTE* data, size_t size, size_t area, size_t field) {
  const size_t offset = Get16(data + field);
  const size_t length = Get16(data + field + 2);
  return area + offset + length <= size;
}

// The stored reparse data of file, or ERROR_NOT_A_REPARSE_POINT.
DWORD ReadStored(const FileObject& file, std::vector<BYTE>* data) {
  if (file.kind() == FileObject::Kind::kSymbolicLink) {
    std::vector<char> target(256);
    for (;;) {
      ssize_t n = readlinkat(file.descriptor(), "", target.data(), target.size());
      if (n < 0) return base::ErrorFromErrno(errno);
      if (static_cast<size_t>(n) < target.size()) {
        DWORD error = 0;
        if (!base::SymbolicLinkReparseData(std::string(target.data(), n), data, &error)) {
          return error;
        }
        return ERROR_SUCCESS;
      }
      target.resize(target.size() * 2);
    }
  }
  data->resize(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  ssize_t n = fgetxattr(file.descriptor(), base::kReparseAttribute, data->data(), data->size());
  if (n < 0) {
    // A file system without extended attributes holds no reparse points.
    if (errno == ENODATA || errno == ENOTSUP) return ERROR_NOT_A_REPARSE_POINT;
    return base::ErrorFromErrno(errno);
  }
  data->resize(static_cast<size_t>(n));
  return ERROR_SUCCESS;
}

bool DirectoryIsEmpty(int dir_fd) {
  base::UniqueFd copy(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return false;
  DIR* dir = fdopendir(copy.get());
  if (dir == nullptr) return false;
  copy.Release();  // the DIR owns it now
  bool empty = true;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

bool MayChangeAttributes(const FileObject& file) {
  return (file.access() & base::kAccessWrite) || (file.desired_access() & FILE_WRITE_ATTRIBUTES);
}

BOOL SetReparsePoint(const FileObject& file, const BYTE* in, DWORD in_size) {
  if (in == nullptr || in_size < kReparseHeader) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (in_size > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Fail(ERROR_INVALID_REPARSE_DATA);
  const uint32_t tag = Get32(in);
  if (tag == 0 || tag == 1) return Fail(ERROR_REPARSE_TAG_INVALID);  // reserved values
  if (Get16(in + 4) + kReparseHeader != in_size) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (file.kind() == FileObject::Kind::kSymbolicLink) return Fail(ERROR_NOT_SUPPORTED);
  if (!MayChangeAttributes(file)) return Fail(ERROR_ACCESS_DENIED);
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    if (in_size < kReparseHeader + 8 || !NameFits(in, in_size, kMountPointNameArea, 8) ||
        !NameFits(in, in_size, kMountPointNameArea, 12)) {
      return Fail(ERROR_INVALID_REPARSE_DATA);
    }
    if (file.kind() != FileObject::Kind::kDirectory) return Fail(ERROR_DIRECTORY);
    if (!DirectoryIsEmpty(file.descriptor())) return Fail(ERROR_DIR_NOT_EMPTY);
  }
  std::vector<BYTE> existing;
  if (ReadStored(file, &existing) == ERROR_SUCCESS && existing.size() >= 4 &&
      Get32(existing.data()) != tag) {
    return Fail(kErrorReparseTagMismatch);
  }
  if (fsetxattr(file.descriptor(), base::kReparseAttribute, in, in_size, 0) != 0) {
    // EPERM: user attributes are refused on this kind of object.
    const int err = errno;
    return Fail(err == ENOTSUP || err == EPERM ? ERROR_NOT_SUPPORTED : base::ErrorFromErrno(err));
  }
  return TRUE;
}

BOOL GetReparsePoint(const FileObject& file, BYTE* out, DWORD out_size, LPDWORD returned) {
  std::vector<BYTE> data;
  DWORD error = ReadStored(file, &data);
  if (error != ERROR_SUCCESS) return Fail(error);
  if (out == nullptr || out_size < kReparseHeader) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const size_t copied = data.size() < out_size ? data.size() : out_size;
  memcpy(out, data.data(), copied);
  if (returned != nullptr) *returned = static_cast<DWORD>(copied);
  if (copied < data.size()) return Fail(kErrorMoreData);
  return TRUE;
}

BOOL DeleteReparsePoint(const FileObject& file, const BYTE* in, DWORD in_size) {
  if (in == nullptr || in_size < kReparseHeader) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (file.kind() == FileObject::Kind::kSymbolicLink) return Fail(ERROR_NOT_SUPPORTED);
  if (!MayChangeAttributes(file)) return Fail(ERROR_ACCESS_DENIED);
  std::vector<BYTE> existing;
  DWORD error = ReadStored(file, &existing);
  if (error != ERROR_SUCCESS) return Fail(error);
  if (existing.size() < 4 || Get32(existing.data()) != Get32(in)) {
    return Fail(kErrorReparseTagMismatch);
  }
  if (fremovexattr(file.descriptor(), base::kReparseAttribute) != 0) {
    return Fail(base::ErrorFromErrno(errno));
  }
  return TRUE;
}

}  // namespace

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  auto file = base::LookupHandleAs<FileObject>(hDevice);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  try {
    const BYTE* in = static_cast<const BYTE*>(lpInBuffer);
    switch (dwIoControlCode) {
      case FSCTL_SET_REPARSE_POINT:
        return SetReparsePoint(*file, in, nInBufferSize);
      case FSCTL_GET_REPARSE_POINT:
        return GetReparsePoint(*file, static_cast<BYTE*>(lpOutBuffer), nOutBufferSize,
                               lpBytesReturned);
      case FSCTL_DELETE_REPARSE_POINT:
        return DeleteReparsePoint(*file, in, nInBufferSize);
      default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}
