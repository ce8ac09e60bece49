#include "served_disk/chain_disk.h"

#include <algorithm>

#include "vhd/extent_map.h"

namespace served_disk {

namespace {

constexpr uint64_t kSector = 512;
// Zeroing maps the range in windows of this size, so a huge trim never
// builds a huge map.
constexpr uint64_t kZeroWindow = 256ull << 20;

}  // namespace

vhd::Status ChainDisk::Open(vhd::Env& env, const std::string& path, bool writable, const Peer& peer,
                            std::unique_ptr<ChainDisk>* disk) {
  vhd::ChainOpenOptions options;
  options.writable_levels = writable ? 1 : 0;
  options.lock_policy = vhd::LockPolicy::kByAccess;
  std::unique_ptr<vhd::Chain> chain;
  KTVHD_RETURN_IF_ERROR(vhd::Chain::Open(env, path, options, &chain));
  *disk = std::make_unique<ChainDisk>(std::move(chain), peer);
  return vhd::kOk;
}

ChainDisk::ChainDisk(std::unique_ptr<vhd::Chain> chain, const Peer& peer)
    : Disk(peer), chain_(std::move(chain)) {}

ChainDisk::~ChainDisk() { Close(); }

vhd::Status ChainDisk::ReadStored(uint64_t offset, void* data, size_t length) {
  return chain_->Read(offset, data, length);
}

vhd::Status ChainDisk::WriteStored(uint64_t offset, const void* data, size_t length) {
  // Sectors the top level already holds are overwritten where they lie,
  // beside other requests. Anything else (and a failed overwrite, which the
  // chain's Write tries again and reports) goes through the chain's Write,
  // which allocates and orders on its own.
  bool written = false;
  if (chain_->OverwritePresent(offset, data, length, &written) == vhd::kOk && written) {
    return vhd::kOk;
  }
  return chain_->Write(offset, data, length);
}

vhd::Status ChainDisk::ZeroStored(uint64_t offset, uint64_t length) {
  // The map works in whole sectors: it is asked about the sectors the range
  // touches, and its ranges are cut back to the range.
  const uint64_t end = offset + length;
  uint64_t at = offset / kSector * kSector;
  const uint64_t mapped_end = std::min((end + kSector - 1) / kSector * kSector, size());
  if (mapped_end % kSector != 0) return ZeroByWriting(offset, length);  // a ragged last sector
  std::vector<MappedRange> ranges;
  while (at < mapped_end) {
    const uint64_t window = std::min(mapped_end - at, kZeroWindow);
    KTVHD_RETURN_IF_ERROR(MapStored(at, window, false, &ranges));
    for (const MappedRange& range : ranges) {
      // Holes read as zeros at every level already.
      if (!range.stored) continue;
      const uint64_t from = std::max(range.offset, offset);
      const uint64_t to = std::min(range.offset + range.length, end);
      if (from < to) KTVHD_RETURN_IF_ERROR(ZeroByWriting(from, to - from));
    }
    at += window;
  }
  return vhd::kOk;
}

vhd::Status ChainDisk::FlushStored() { return chain_->Flush(); }

// The engine's extent map says which level holds each run and where; the
// servers only ask whether some level stores it, so runs of the same answer
// merge.
vhd::Status ChainDisk::MapStored(uint64_t offset, uint64_t length, bool first_only,
                                 std::vector<MappedRange>* ranges) {
  ranges->clear();
  std::vector<vhd::DataExtent> extents;
  KTVHD_RETURN_IF_ERROR(chain_->MapExtents(offset, length, &extents));
  for (const vhd::DataExtent& extent : extents) {
    const bool stored = extent.level != vhd::kZeroExtent;
    if (!ranges->empty() && ranges->back().stored == stored) {
      ranges->back().length += extent.length;
      continue;
    }
    if (first_only && !ranges->empty()) break;
    ranges->push_back(MappedRange{extent.offset, extent.length, stored});
  }
  return vhd::kOk;
}

bool ChainDisk::MapFirstRun(uint64_t offset, size_t length, FileRun* run) {
  if (offset % kSector != 0 || length % kSector != 0 || length == 0) return false;
  vhd::DataExtent extent;
  if (chain_->MapFirstExtent(offset, length, &extent) != vhd::kOk || extent.length != length) {
    return false;
  }
  if (extent.level >= chain_->level_count()) return false;
  run->level = extent.level;
  run->offset = extent.file_offset;
  return true;
}

vhd::Status ChainDisk::Close() { return chain_->Close(); }

}  // namespace served_disk
