#include "nbd/served_disk.h"

#include <algorithm>
#include <cstring>

namespace nbd {

namespace {

// Zeroing compares and writes in pieces of this size, and maps the range in
// windows of kZeroWindow so a huge trim never builds a huge map.
constexpr size_t kZeroPiece = 1u << 20;
constexpr uint64_t kZeroWindow = 256ull << 20;

const uint8_t* ZeroPiece() {
  static const std::vector<uint8_t> zeros(kZeroPiece, 0);
  return zeros.data();
}

}  // namespace

vhd::Status ServedDisk::Open(vhd::Env& env, const std::string& path, bool writable,
                             std::unique_ptr<ServedDisk>* disk) {
  vhd::ChainOpenOptions options;
  options.writable_levels = writable ? 1 : 0;
  options.lock_policy = vhd::LockPolicy::kByAccess;
  std::unique_ptr<vhd::Chain> chain;
  KTVHD_RETURN_IF_ERROR(vhd::Chain::Open(env, path, options, &chain));
  *disk = std::make_unique<ServedDisk>(std::move(chain));
  return vhd::kOk;
}

ServedDisk::ServedDisk(std::unique_ptr<vhd::Chain> chain) : chain_(std::move(chain)) {}

ServedDisk::~ServedDisk() { Close(); }

vhd::Status ServedDisk::CheckRequest(uint64_t offset, uint64_t length) const {
  if (offset % kRequestAlignment != 0 || length % kRequestAlignment != 0) {
    return vhd::kInvalidParameter;
  }
  if (offset > size() || length > size() - offset) return vhd::kInvalidParameter;
  return vhd::kOk;
}

vhd::Status ServedDisk::Read(uint64_t offset, void* data, size_t length) {
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  return chain_->Read(offset, data, length);
}

vhd::Status ServedDisk::Write(uint64_t offset, const void* data, size_t length, bool durable) {
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  if (!writable()) return vhd::kWriteProtect;
  // Sectors the top level already holds are overwritten where they lie,
  // beside other requests; anything else goes through the chain's Write,
  // which allocates and orders on its own.
  bool written = false;
  KTVHD_RETURN_IF_ERROR(chain_->OverwritePresent(offset, data, length, &written));
  if (!written) KTVHD_RETURN_IF_ERROR(chain_->Write(offset, data, length));
  return durable ? chain_->Flush() : vhd::kOk;
}

vhd::Status ServedDisk::ZeroStoredRange(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> current(std::min<uint64_t>(length, kZeroPiece));
  while (length > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kZeroPiece));
    KTVHD_RETURN_IF_ERROR(chain_->Read(offset, current.data(), piece));
    if (std::memcmp(current.data(), ZeroPiece(), piece) != 0) {
      KTVHD_RETURN_IF_ERROR(chain_->Write(offset, ZeroPiece(), piece));
    }
    offset += piece;
    length -= piece;
  }
  return vhd::kOk;
}

vhd::Status ServedDisk::Zero(uint64_t offset, uint64_t length, bool durable) {
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  if (!writable()) return vhd::kWriteProtect;
  std::vector<MappedRange> ranges;
  while (length > 0) {
    const uint64_t window = std::min(length, kZeroWindow);
    KTVHD_RETURN_IF_ERROR(MapAllocation(*chain_, offset, window, false, &ranges));
    for (const MappedRange& range : ranges) {
      // Holes read as zeros at every level already.
      if (range.stored) KTVHD_RETURN_IF_ERROR(ZeroStoredRange(range.offset, range.length));
    }
    offset += window;
    length -= window;
  }
  return durable ? chain_->Flush() : vhd::kOk;
}

vhd::Status ServedDisk::Flush() { return writable() ? chain_->Flush() : vhd::kOk; }

vhd::Status ServedDisk::Map(uint64_t offset, uint64_t length, bool first_only,
                            std::vector<MappedRange>* ranges) {
  KTVHD_RETURN_IF_ERROR(CheckRequest(offset, length));
  return MapAllocation(*chain_, offset, length, first_only, ranges);
}

vhd::Status ServedDisk::Close() { return chain_->Close(); }

}  // namespace nbd
