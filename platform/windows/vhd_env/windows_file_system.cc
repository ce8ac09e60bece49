#include "vhd_env/default_env.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "wide_text.h"
#include "win32/errors.h"
// After the system's numbers, which it checks the engine's against.
#include "engine_status_numbers.h"

namespace vhd_env {

// The engine's types, which this file implements.
using namespace vhd;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile or WriteFile moves at most this much (its count is a DWORD).
constexpr size_t kMaxTransfer = 1u << 30;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;

Status LastError() {
  DWORD error = GetLastError();
  // The system's own code, which the engine's statuses share.
  return error == ERROR_SUCCESS ? kGenFailure : Status{error};
}

bool FullPath(const std::wstring& path, std::wstring* full) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::vector<wchar_t> buffer(n);
  n = GetFullPathNameW(path.c_str(), n, buffer.data(), nullptr);
  if (n == 0 || n >= buffer.size()) return false;
  full->assign(buffer.data(), n);
  return true;
}

// The UTF-8 path as the file API takes it. Past the old length limit
// (MAX_PATH, less room for a file name in a folder's case) the full path
// goes after the "\\?\" prefix, which lifts the limit but takes the path
// as it stands, so it is made full and tidy first.
bool ToWide(const std::string& path, std::wstring* wide) {
  std::u16string text;
  if (path.empty() || !Utf8ToUtf16(path, &text)) return false;
  wide->assign(text.begin(), text.end());
  if (wide->size() < MAX_PATH - 12 || wide->compare(0, 4, L"\\\\?\\") == 0) return true;
  std::wstring full;
  if (!FullPath(*wide, &full)) return false;
  if (full.compare(0, 2, L"\\\\") == 0) {
    *wide = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *wide = L"\\\\?\\" + full;
  }
  return true;
}

bool FromWide(const wchar_t* text, size_t length, std::string* out) {
  return Utf16ToUtf8(std::u16string(text, text + length), out);
}

OVERLAPPED AtOffset(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

DWORD ShareFor(LockMode mode) {
  switch (mode) {
    case LockMode::kExclusive:
      return FILE_SHARE_READ;
    case LockMode::kShared:
      return FILE_SHARE_READ | FILE_SHARE_DELETE;
    case LockMode::kNone:
      break;
  }
  return kShareAll;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

class WindowsFileSystem;

class WindowsFile final : public File {
 public:
  WindowsFile(Handle handle, DWORD access) : handle_(std::move(handle)), access_(access) {}
  ~WindowsFile() override;
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  Status ReadAt(uint64_t offset, void* data, size_t size) override {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
      DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer)), got = 0;
      OVERLAPPED at = AtOffset(offset);
      if (!ReadFile(handle_.get(), p, want, &got, &at)) {
        DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? vhd::kHandleEof : LastError();
      }
      if (got == 0) return vhd::kHandleEof;
      p += got;
      offset += got;
      size -= got;
    }
    return kOk;
  }

  Status WriteAt(uint64_t offset, const void* data, size_t size) override {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer)), put = 0;
      OVERLAPPED at = AtOffset(offset);
      if (!WriteFile(handle_.get(), p, want, &put, &at)) return LastError();
      if (put == 0) return vhd::kWriteFault;
      p += put;
      offset += put;
      size -= put;
    }
    return kOk;
  }

  // FindData stays the default, no holes: only files marked sparse have
  // any on NTFS, disk images rarely are, and FSCTL_QUERY_ALLOCATED_RANGES'
  // answer for the others (and under Wine) is not one to stake a
  // conversion's data on.

  Status Sync() override {
    if (!FlushFileBuffers(handle_.get())) return LastError();
    return kOk;
  }

  Status GetSize(uint64_t* size) override {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(handle_.get(), &n)) return LastError();
    *size = static_cast<uint64_t>(n.QuadPart);
    return kOk;
  }

  Status Truncate(uint64_t size) override {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof end)) {
      return LastError();
    }
    return kOk;
  }

  // Share modes belong to a handle and are fixed when it is opened, so the
  // file is reopened with the new one. The old handle is first traded for
  // one that reads attributes only, which no share mode concerns: else the
  // new handle's refusal of writers would count our own old write handle.
  // Another opener that slips in between makes the claim fail with
  // ERROR_SHARING_VIOLATION, as it would have anyway; the file then keeps
  // the handle it had, sharing everything.
  Status SetLock(LockMode mode) override {
    Handle bare(ReOpenFile(handle_.get(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, 0));
    if (!bare.valid()) return LastError();
    handle_.Reset();
    Handle claimed(ReOpenFile(bare.get(), access_, ShareFor(mode), 0));
    if (claimed.valid()) {
      handle_ = std::move(claimed);
      return kOk;
    }
    Status failure = LastError();
    handle_ = Handle(ReOpenFile(bare.get(), access_, kShareAll, 0));
    return failure;
  }

  Status GetIdentity(FileIdentity* identity) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_.get(), &info)) return LastError();
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return kOk;
  }

  Status GetModificationTime(int64_t* unix_seconds) override {
    FILETIME written;
    if (!GetFileTime(handle_.get(), nullptr, nullptr, &written)) return LastError();
    uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    *unix_seconds =
        (static_cast<int64_t>(ticks) - static_cast<int64_t>(kUnixEpochInFileTime)) / 10000000;
    return kOk;
  }

  // Renames the open file itself: a file we hold as a writer refuses the
  // delete access a rename by name needs, even to us.
  Status RenameTo(const std::wstring& to) {
    std::vector<uint8_t> record(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(record.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), rename->FileName);
    if (!SetFileInformationByHandle(handle_.get(), FileRenameInfo, rename,
                                    static_cast<DWORD>(record.size()))) {
      return LastError();
    }
    return kOk;
  }

  Status DeleteOnClose() {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
      return LastError();
    }
    return kOk;
  }

  void Track(WindowsFileSystem* fs, const std::string& path) {
    tracker_ = fs;
    tracked_path_ = path;
  }
  void Retrack(const std::string& path) { tracked_path_ = path; }

 private:
  Handle handle_;
  DWORD access_;
  WindowsFileSystem* tracker_ = nullptr;
  std::string tracked_path_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) override {
    std::wstring wide;
    if (!ToWide(path, &wide)) return vhd::kInvalidName;
    DWORD rights = GENERIC_READ | (access == FileAccess::kReadWrite ? GENERIC_WRITE : 0);
    Handle h(CreateFileW(wide.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return LastError();
    // A pipe, console or device is no disk file; nothing is read from it.
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return vhd::kNotVirtualDisk;
    file->reset(new WindowsFile(std::move(h), rights));
    return kOk;
  }

  // Created files may be renamed while open (creation's last step), so they
  // are opened with delete access and remembered by name until closed.
  Status Create(const std::string& path, std::unique_ptr<File>* file) override {
    std::wstring wide;
    if (!ToWide(path, &wide)) return vhd::kInvalidName;
    DWORD rights = GENERIC_READ | GENERIC_WRITE | DELETE;
    Handle h(CreateFileW(wide.c_str(), rights, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return LastError();
    auto* created = new WindowsFile(std::move(h), rights);
    file->reset(created);
    std::lock_guard<std::mutex> guard(mutex_);
    created_[path] = created;
    created->Track(this, path);
    return kOk;
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    std::wstring wide_from, wide_to;
    if (!ToWide(from, &wide_from) || !ToWide(to, &wide_to)) return vhd::kInvalidName;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto open = created_.find(from);
      if (open != created_.end()) {
        std::wstring full;
        if (!FullPath(wide_to, &full)) return LastError();
        KTVHD_RETURN_IF_ERROR(open->second->RenameTo(full));
        WindowsFile* moved = open->second;
        created_.erase(open);
        created_[to] = moved;
        moved->Retrack(to);
        return kOk;
      }
    }
    if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), 0)) {
      DWORD error = GetLastError();
      return error == ERROR_ALREADY_EXISTS ? vhd::kFileExists : LastError();
    }
    return kOk;
  }

  // A file this process created and still holds goes when it is closed:
  // its own share mode refuses the delete access DeleteFileW needs.
  Status Remove(const std::string& path) override {
    std::wstring wide;
    if (!ToWide(path, &wide)) return vhd::kInvalidName;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto open = created_.find(path);
      if (open != created_.end()) return open->second->DeleteOnClose();
    }
    if (!DeleteFileW(wide.c_str())) return LastError();
    return kOk;
  }

  // NTFS journals its folder entries; a folder cannot be flushed through
  // the file API, and needs not be.
  Status SyncFolder(const std::string& folder) override {
    (void)folder;
    return kOk;
  }

  Status Exists(const std::string& path, bool* exists) override {
    std::wstring wide;
    if (!ToWide(path, &wide)) return vhd::kInvalidName;
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
      *exists = true;
      return kOk;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      *exists = false;
      return kOk;
    }
    return LastError();
  }

  // The final path of the file the name opens (links followed), in the
  // drive form: "\\?\C:\a\b" -> "C:\a\b", "\\?\UNC\s\x" -> "\\s\x".
  Status RealPath(const std::string& path, std::string* real) override {
    std::wstring wide;
    if (!ToWide(path, &wide)) return vhd::kInvalidName;
    Handle h(CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return LastError();
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED);
      if (n == 0) {
        // Wine 8 fails paths past MAX_PATH with ERROR_MORE_DATA at any
        // buffer size (the platform returns the size it needs instead);
        // the full path by name is the nearest answer left.
        if (GetLastError() != ERROR_MORE_DATA) return LastError();
        std::wstring full;
        if (!FullPath(wide, &full)) return LastError();
        if (full.compare(0, 4, L"\\\\?\\") == 0) full = full.substr(4);
        if (!FromWide(full.data(), full.size(), real)) return vhd::kInvalidName;
        return kOk;
      }
      if (n < buffer.size()) {
        std::wstring text(buffer.data(), n);
        if (text.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
          text = L"\\\\" + text.substr(8);
        } else if (text.compare(0, 4, L"\\\\?\\") == 0) {
          text = text.substr(4);
        }
        if (!FromWide(text.data(), text.size(), real)) return vhd::kInvalidName;
        return kOk;
      }
      buffer.resize(n + 1);
    }
  }

  Status CurrentFolder(std::string* folder) override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return LastError();
    std::vector<wchar_t> buffer(n);
    n = GetCurrentDirectoryW(n, buffer.data());
    if (n == 0 || n >= buffer.size()) return LastError();
    if (!FromWide(buffer.data(), n, folder)) return vhd::kInvalidName;
    return kOk;
  }

  void Forget(WindowsFile* file, const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = created_.find(path);
    if (it != created_.end() && it->second == file) created_.erase(it);
  }

 private:
  std::mutex mutex_;
  // Files this process created and holds open, by the name they were given.
  std::map<std::string, WindowsFile*> created_;
};

WindowsFile::~WindowsFile() {
  if (tracker_ != nullptr) tracker_->Forget(this, tracked_path_);
}

}  // namespace

FileSystem& DefaultFileSystem() {
  static WindowsFileSystem* fs = new WindowsFileSystem;
  return *fs;
}

}  // namespace vhd_env
