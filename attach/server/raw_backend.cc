#include "raw_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace attach {

namespace {

class RawBackend final : public DiskBackend {
 public:
  RawBackend(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t Size() const override { return size_; }

  int Read(void* buffer, size_t length, uint64_t offset) override {
    return Transfer(buffer, length, offset, false);
  }

  int Write(const void* buffer, size_t length, uint64_t offset) override {
    return Transfer(const_cast<void*>(buffer), length, offset, true);
  }

  int Flush() override { return fdatasync(fd_) == 0 ? 0 : errno; }

  int ZeroRange(uint64_t offset, uint64_t length) override {
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
      return 0;
    }
    return ZeroRangeByWriting(this, offset, length);
  }

  bool MapForRead(uint64_t offset, size_t, FileExtent* extent) override {
    *extent = FileExtent{fd_, offset};
    return true;
  }

 private:
  int Transfer(void* buffer, size_t length, uint64_t offset, bool write) {
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
      ssize_t n = write ? pwrite(fd_, p, length, static_cast<off_t>(offset))
                        : pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;  // the file shrank under us
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return 0;
  }

  int fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<DiskBackend> MakeRawBackend(int fd, bool read_only, int* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return nullptr;
  }
  int mode = fcntl(fd, F_GETFL);
  if (!S_ISREG(st.st_mode) || mode < 0 || (!read_only && (mode & O_ACCMODE) == O_RDONLY)) {
    *error = EBADF;
    return nullptr;
  }
  // The device works in whole sectors; a ragged tail stays out of sight.
  return std::make_unique<RawBackend>(fd, static_cast<uint64_t>(st.st_size) & ~uint64_t(511));
}

}  // namespace attach
