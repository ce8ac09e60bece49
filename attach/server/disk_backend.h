// What the server presents: the virtual disk's bytes, behind a small
// interface so that the FUSE side does not care how they are stored.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace attach {

// Where a read can be served straight from a file (so the reply can be
// spliced from it without a copy through our memory).
struct FileExtent {
  int fd;
  uint64_t offset;
};

// Every call may come from several threads at once; results are 0 or an
// errno value. Offsets and lengths lie within Size() (the caller clamps).
class DiskBackend {
 public:
  virtual ~DiskBackend() = default;

  virtual uint64_t Size() const = 0;
  virtual int Read(void* buffer, size_t length, uint64_t offset) = 0;
  virtual int Write(const void* buffer, size_t length, uint64_t offset) = 0;
  // Everything written before the call is on stable storage when it returns.
  virtual int Flush() = 0;
  // Afterwards the range reads back as zeros. For a differencing disk that
  // means writing zeros: releasing a block would let the parent show through.
  virtual int ZeroRange(uint64_t offset, uint64_t length) = 0;

  // The whole of [offset, offset + length) as one run of one file, when it
  // is stored that way; false sends the caller to Read().
  virtual bool MapForRead(uint64_t offset, size_t length, FileExtent* extent) {
    (void)offset;
    (void)length;
    (void)extent;
    return false;
  }

  // Re-reads whatever the backend keeps about the files' layout, after
  // someone else changed it (a compaction under a read-only attachment).
  // Never called concurrently with any other call.
  virtual int Reload() { return 0; }
};

// ZeroRange for backends that can only read and write: chunks that already
// read as zeros are left alone (so zeroing never allocates space for them),
// the rest is overwritten.
int ZeroRangeByWriting(DiskBackend* backend, uint64_t offset, uint64_t length);

}  // namespace attach
