#include "disk_backend.h"

#include <algorithm>
#include <vector>

namespace attach {

namespace {

constexpr size_t kZeroChunk = 1 << 20;

bool AllZero(const std::vector<uint8_t>& buffer, size_t length) {
  const uint8_t* p = buffer.data();
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

int ZeroRangeByWriting(DiskBackend* backend, uint64_t offset, uint64_t length) {
  // Zeros are shared by every request; what is read back is each request's own.
  static const std::vector<uint8_t> zeros(kZeroChunk, 0);
  std::vector<uint8_t> current(kZeroChunk);
  while (length > 0) {
    // Chunks end on 1 MiB boundaries of the disk, so they never straddle a
    // storage block needlessly.
    size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(length, kZeroChunk - offset % kZeroChunk));
    int err = backend->Read(current.data(), chunk, offset);
    if (err != 0) return err;
    if (!AllZero(current, chunk)) {
      err = backend->Write(zeros.data(), chunk, offset);
      if (err != 0) return err;
    }
    offset += chunk;
    length -= chunk;
  }
  return 0;
}

}  // namespace attach
