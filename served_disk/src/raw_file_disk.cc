/*
 * Keeps a disk in one plain file, each disk offset being the same offset in the file. Reads and
 * writes loop until the full length is moved, zeroing tries to punch a hole before falling back to
 * ZeroByWriting, and mapping describes the file as a single run.
 */
#include "served_disk/raw_file_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

namespace served_disk {

RawFileDisk::RawFileDisk(int fd, uint64_t size, bool writable, const Peer& peer)
    : Disk(peer), fd_(fd), size_(size), writable_(writable) {}

vhd::Status RawFileDisk::ReadStored(uint64_t offset, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    // May return fewer bytes than asked: after 1024 of 4096, the next pass asks for 3072 at offset
    // + 1024.
    const ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vhd::StatusFromErrno(errno);
    }
    if (n == 0) return vhd::StatusFromErrno(EIO);  // the file shrank under us
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return vhd::kOk;
}

vhd::Status RawFileDisk::WriteStored(uint64_t offset, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vhd::StatusFromErrno(errno);
    }
    if (n == 0) return vhd::StatusFromErrno(EIO);
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return vhd::kOk;
}

vhd::Status RawFileDisk::ZeroStored(uint64_t offset, uint64_t length) {
  // The punched range reads back as zeros; Linux requires KEEP_SIZE alongside PUNCH_HOLE. Any
  // failure, not just lack of support, leads to ZeroByWriting, whose own status is then the one
  // returned.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == 0) {
    return vhd::kOk;
  }
  return ZeroByWriting(offset, length);
}

vhd::Status RawFileDisk::FlushStored() {
  return fdatasync(fd_) == 0 ? vhd::kOk : vhd::StatusFromErrno(errno);
}

vhd::Status RawFileDisk::MapStored(uint64_t offset, uint64_t length, bool,
                                   std::vector<MappedRange>* ranges) {
  ranges->clear();
  // Holes are not looked for, so first_only makes no difference.
  if (length > 0) ranges->push_back(MappedRange{offset, length, true});
  return vhd::kOk;
}

bool RawFileDisk::MapFirstRun(uint64_t offset, size_t, FileRun* run) {
  run->level = 0;
  run->offset = offset;
  return true;
}

}  // namespace served_disk
