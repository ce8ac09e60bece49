#include "vhd/file.h"

#include <algorithm>

#include "aligned_buffer.h"

namespace vhd {

namespace {

// Small enough that the C runtimes keep reusing the same heap memory for
// the buffer (both hand larger blocks to fresh mappings, which cost a page
// fault per page on every call), large enough that the calls per byte do
// not matter.
constexpr uint64_t kCopyPieceBytes = 256ull << 10;

}  // namespace

Status File::CopyRangeFrom(File& source, uint64_t source_offset, uint64_t offset, uint64_t size) {
  if (size == 0) return kOk;
  AlignedBuffer buffer(static_cast<size_t>(std::min(size, kCopyPieceBytes)));
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    KTVHD_RETURN_IF_ERROR(source.ReadAt(source_offset + done, buffer.data(), n));
    KTVHD_RETURN_IF_ERROR(WriteAt(offset + done, buffer.data(), n));
    done += n;
  }
  return kOk;
}

Status File::FindData(uint64_t offset, uint64_t* begin, uint64_t* end) {
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(GetSize(&size));
  *begin = offset;
  *end = std::max(offset, size);
  return kOk;
}

}  // namespace vhd
