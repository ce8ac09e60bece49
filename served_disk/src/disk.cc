/*
 * Guards disk storage with one set of checks: the public calls test alignment, bounds and, for
 * changes, write access before passing the request to the *Stored methods. A durable change is
 * flushed only once it has succeeded. ZeroByWriting zeroes a range using nothing but ReadStored
 * and WriteStored.
 */
#include "served_disk/disk.h"

#include <algorithm>
#include <cstring>

namespace served_disk {

namespace {

constexpr size_t kZeroPiece = 1u << 20;

const uint8_t* ZeroPiece() {
  static const std::vector<uint8_t> zeros(kZeroPiece, 0);
  return zeros.data();
}

}  // namespace

vhd::Status Disk::CheckRequest(uint64_t offset, uint64_t length) const {
  const uint32_t alignment = peer_.request_alignment;
  if (offset % alignment != 0 || length % alignment != 0) return vhd::kInvalidParameter;
  // Subtracting after the first test cannot wrap, whereas offset + length could. Offset equal to
  // size() passes only with length 0.
  if (offset > size() || length > size() - offset) return vhd::kInvalidParameter;
  return vhd::kOk;
}

vhd::Status Disk::CheckChange(uint64_t offset, uint64_t length) const {
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  return writable() ? vhd::kOk : vhd::kWriteProtect;
}

vhd::Status Disk::Read(uint64_t offset, void* data, size_t length) {
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  return ReadStored(offset, data, length);
}

vhd::Status Disk::Write(uint64_t offset, const void* data, size_t length, bool durable) {
  KTVHD_RETURN_IF_ERROR(CheckChange(offset, length));
  KTVHD_RETURN_IF_ERROR(WriteStored(offset, data, length));
  return durable ? FlushStored() : vhd::kOk;
}

vhd::Status Disk::Zero(uint64_t offset, uint64_t length, bool durable) {
  KTVHD_RETURN_IF_ERROR(CheckChange(offset, length));
  // An empty range never reaches ZeroStored, but a durable one still flushes.
  if (length > 0) KTVHD_RETURN_IF_ERROR(ZeroStored(offset, length));
  return durable ? FlushStored() : vhd::kOk;
}

vhd::Status Disk::Trim(uint64_t offset, uint64_t length, bool durable) {
  return Zero(offset, length, durable);
}

vhd::Status Disk::Flush() { return writable() ? FlushStored() : vhd::kOk; }

vhd::Status Disk::Map(uint64_t offset, uint64_t length, bool first_only,
                      std::vector<MappedRange>* ranges) {
  // Cleared before the check, so a refused request leaves no stale ranges.
  ranges->clear();
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  return MapStored(offset, length, first_only, ranges);
}

vhd::Status Disk::ZeroByWriting(uint64_t offset, uint64_t length) {
  // Zeros are shared by every request; what is read back is each request's own.
  std::vector<uint8_t> current(std::min<uint64_t>(length, kZeroPiece));
  while (length > 0) {
    // Pieces end on 1 MiB boundaries: 2048 bytes from offset 1048064 go as 512, then 1536. None
    // outgrows the buffer, which holds the smaller of length and 1 MiB.
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(length, kZeroPiece - offset % kZeroPiece));
    KTVHD_RETURN_IF_ERROR(ReadStored(offset, current.data(), piece));
    // Pieces already zero are not written, so holes in a sparse file stay holes.
    if (std::memcmp(current.data(), ZeroPiece(), piece) != 0) {
      KTVHD_RETURN_IF_ERROR(WriteStored(offset, ZeroPiece(), piece));
    }
    offset += piece;
    length -= piece;
  }
  return vhd::kOk;
}

}  // namespace served_disk
