#include "vhd_env/posix_file_system.h"

#include "vhd_env/default_env.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/share_mode.h"
#include "base/win32_error.h"

namespace vhd_env {

// The engine's types, which this file implements.
using namespace vhd;

namespace {

Status PathError(int err, const std::string& path) {
  return Status{base::ErrorFromErrnoForPath(err, path)};
}

class PosixFile final : public File {
 public:
  // One copy call's most: the kernel copies no more than about 2 GiB per
  // call anyway.
  static constexpr uint64_t kMaxCopyCall = 1ull << 30;

  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Status ReadAt(uint64_t offset, void* data, size_t size) override {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
      ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      // The end of the source, or a file system that copies nothing
      // without saying why: the buffered copy below tells the two apart.
      if (n == 0) break;
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return kOk;
  }

  Status WriteAt(uint64_t offset, const void* data, size_t size) override {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return kOk;
  }

  // copy_file_range moves the bytes inside the kernel (or lets the file
  // system share them). Where it cannot copy between these two files
  // (another file system, a kernel or file system without it, a source
  // that is no descriptor) the rest goes through a buffer.
  Status CopyRangeFrom(File& source, uint64_t source_offset, uint64_t offset,
                       uint64_t size) override {
    const int source_fd = source.descriptor();
    while (size > 0 && source_fd >= 0) {
      loff_t from = static_cast<loff_t>(source_offset), to = static_cast<loff_t>(offset);
      ssize_t n = copy_file_range(source_fd, &from, fd_, &to,
                                  static_cast<size_t>(std::min<uint64_t>(size, kMaxCopyCall)), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == ENOTSUP || errno == EBADF) {
          break;
        }
        return StatusFromErrno(errno);
      }
      if (n == 0) return vhd::kHandleEof;
      source_offset += static_cast<uint64_t>(n);
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
    return File::CopyRangeFrom(source, source_offset, offset, size);
  }

  // The file system's own record of holes. lseek moves the description's
  // position, which nothing here uses (every read and write names its
  // offset). A file system that cannot tell (EINVAL, or no SEEK_DATA at
  // all) gets the answer of one without holes.
  Status FindData(uint64_t offset, uint64_t* begin, uint64_t* end) override {
    const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {  // only holes from offset on, or past the end
        uint64_t size = 0;
        KTVHD_RETURN_IF_ERROR(GetSize(&size));
        *begin = *end = std::max(offset, size);
        return kOk;
      }
      if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP) {
        return File::FindData(offset, begin, end);
      }
      return StatusFromErrno(errno);
    }
    const off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) {
      // The file was cut short between the two calls: ask again.
      if (errno == ENXIO) return FindData(offset, begin, end);
      return StatusFromErrno(errno);
    }
    *begin = static_cast<uint64_t>(data);
    *end = static_cast<uint64_t>(hole);
    return kOk;
  }

  Status Sync() override {
    // fdatasync covers size changes, which is all the metadata reads need.
    while (fdatasync(fd_) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return kOk;
  }

  void StartWriteback(uint64_t offset, uint64_t size) override {
    sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
  }

  Status GetSize(uint64_t* size) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return StatusFromErrno(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return kOk;
  }

  Status Truncate(uint64_t size) override {
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return StatusFromErrno(errno);
    }
    return kOk;
  }

  // The image lock is the file's share mode (base/share_mode.h), claimed
  // on this file's own open file description: the attachment server, which
  // inherits duplicates of it, keeps it for as long as it serves the disk.
  // A writer holds read and write and lets only readers in that let writers
  // in; a reader refuses writers and deleters like any open for reading
  // that does not share write; either way CreateFileW and qemu's tools see
  // it (base/lock_offsets.h).
  Status SetLock(LockMode mode) override {
    using namespace base;
    switch (mode) {
      case LockMode::kNone:
        // For every descriptor of the description, an attachment server's
        // duplicates included.
        ReleaseShareAccess(fd_);
        return kOk;
      case LockMode::kShared:
        return Status{ClaimShareAccessOnDescription(fd_, kAccessRead, kAccessRead | kAccessDelete)};
      case LockMode::kExclusive:
        return Status{ClaimShareAccessOnDescription(fd_, kAccessRead | kAccessWrite, kAccessRead)};
    }
    return vhd::kInvalidParameter;
  }

  Status GetIdentity(FileIdentity* identity) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return StatusFromErrno(errno);
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return kOk;
  }

  Status GetModificationTime(int64_t* unix_seconds) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return StatusFromErrno(errno);
    *unix_seconds = st.st_mtim.tv_sec;
    return kOk;
  }

  int descriptor() const override { return fd_; }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) override {
    // Non-blocking, so that a FIFO (or a device waiting for a peer) named
    // as a disk cannot hang the open; anything but a regular file is then
    // refused before a single byte is read from it.
    int flags =
        (access == FileAccess::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    do {
      fd = open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PathError(errno, path);
    std::unique_ptr<File> opened(new PosixFile(fd));
    struct stat st;
    if (fstat(fd, &st) != 0) return StatusFromErrno(errno);
    if (S_ISDIR(st.st_mode)) return vhd::kAccessDenied;
    if (!S_ISREG(st.st_mode)) return vhd::kNotVirtualDisk;
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return StatusFromErrno(errno);
    }
    *file = std::move(opened);
    return kOk;
  }

  Status Create(const std::string& path, std::unique_ptr<File>* file) override {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return PathError(errno, path);
    file->reset(new PosixFile(fd));
    return kOk;
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return kOk;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PathError(errno, to);
    // File systems without RENAME_NOREPLACE: a hard link refuses an
    // existing name just the same.
    if (link(from.c_str(), to.c_str()) != 0) return PathError(errno, to);
    if (unlink(from.c_str()) != 0) return PathError(errno, from);
    return kOk;
  }

  Status Remove(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return PathError(errno, path);
    return kOk;
  }

  Status SyncFolder(const std::string& folder) override {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PathError(errno, folder);
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    // Some file systems cannot sync a folder; their entries are as durable
    // as they will get.
    if (rc != 0 && err != EINVAL && err != EROFS) return StatusFromErrno(err);
    return kOk;
  }

  Status Exists(const std::string& path, bool* exists) override {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      *exists = true;
      return kOk;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      *exists = false;
      return kOk;
    }
    return PathError(errno, path);
  }

  Status RealPath(const std::string& path, std::string* real) override {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return PathError(errno, path);
    real->assign(resolved);
    free(resolved);
    return kOk;
  }

  Status CurrentFolder(std::string* folder) override {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return StatusFromErrno(errno);
    folder->assign(buffer);
    return kOk;
  }
};

}  // namespace

std::unique_ptr<File> AdoptDescriptor(int fd) { return std::unique_ptr<File>(new PosixFile(fd)); }

FileSystem& DefaultFileSystem() {
  static PosixFileSystem* fs = new PosixFileSystem;
  return *fs;
}

}  // namespace vhd_env
