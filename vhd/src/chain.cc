#include "vhd/chain.h"

#include <cstring>
#include <mutex>

#include "parent_resolution.h"
#include "path_text.h"

namespace vhd {

namespace {

FileAccess AccessForLevel(const ChainOpenOptions& o, size_t level) {
  bool writable = o.lock_policy == LockPolicy::kByAccess && level < o.writable_levels;
  return writable ? FileAccess::kReadWrite : FileAccess::kReadOnly;
}

LockMode LockFor(LockPolicy policy, FileAccess access) {
  if (policy == LockPolicy::kNone) return LockMode::kNone;
  return access == FileAccess::kReadWrite ? LockMode::kExclusive : LockMode::kShared;
}

bool IsOpenFailure(Status s) {
  return s == kFileNotFound || s == kPathNotFound || s == kDirectory || s == kAccessDenied ||
         s == kInvalidName || s == kFilenameExcedRange || s == kSharingViolation;
}

// Opens, read-only and unlocked, the ancestors of the last image in
// `levels` until a base disk, an ancestor that does not resolve, or
// kMaxChainDepth levels, and returns how many levels `levels` then holds.
// An ancestor that does not resolve ends the count without failing: the
// chain's next open reports it, as it would for any chain.
size_t CountChainLevels(Env& env, std::vector<std::unique_ptr<Image>>* levels) {
  while (levels->size() < kMaxChainDepth && levels->back()->differencing()) {
    std::unique_ptr<Image> parent;
    if (ResolveParent(env, *levels->back(), FileAccess::kReadOnly, LockMode::kNone, *levels,
                      &parent) != kOk) {
      break;
    }
    levels->push_back(std::move(parent));
  }
  return levels->size();
}

}  // namespace

Status Chain::Open(Env& env, const std::string& path, const ChainOpenOptions& options,
                   std::unique_ptr<Chain>* chain) {
  std::unique_ptr<Chain> opened(new Chain);
  opened->env_ = &env;
  opened->lock_policy_ = options.lock_policy;
  opened->parents_open_ = options.open_parents;
  FileAccess access = AccessForLevel(options, 0);
  std::unique_ptr<Image> child;
  KTVHD_RETURN_IF_ERROR(
      Image::Open(env, path, access, LockFor(options.lock_policy, access), &child));
  opened->levels_.push_back(std::move(child));
  while (options.open_parents && opened->levels_.back()->differencing()) {
    if (opened->levels_.size() >= kMaxChainDepth) return kVirtualDiskLimitation;
    access = AccessForLevel(options, opened->levels_.size());
    std::unique_ptr<Image> parent;
    KTVHD_RETURN_IF_ERROR(ResolveParent(env, *opened->levels_.back(), access,
                                        LockFor(options.lock_policy, access), opened->levels_,
                                        &parent));
    opened->levels_.push_back(std::move(parent));
  }
  *chain = std::move(opened);
  return kOk;
}

Status Chain::Create(Env& env, const std::string& path, const ChainCreateOptions& options,
                     std::unique_ptr<Chain>* chain) {
  std::string cwd;
  KTVHD_RETURN_IF_ERROR(env.CurrentFolder(&cwd));
  std::string child_path = AbsolutePath(cwd, path);
  ImageCreateOptions create;
  create.virtual_size = options.virtual_size;
  create.block_size = options.block_size;
  create.unique_id = options.unique_id;
  std::unique_ptr<Chain> parents;
  if (options.parent_path.empty()) {
    if (options.type == DiskType::kDifferencing) return kInvalidParameter;
    create.type = options.type;
  } else {
    create.type = DiskType::kDifferencing;
    ChainOpenOptions parent_options;
    KTVHD_RETURN_IF_ERROR(
        Open(env, AbsolutePath(cwd, options.parent_path), parent_options, &parents));
    // The child would make a chain that no open accepts.
    if (parents->level_count() >= kMaxChainDepth) return kVirtualDiskLimitation;
    std::string child_folder;
    KTVHD_RETURN_IF_ERROR(env.RealPath(FolderOf(child_path), &child_folder));
    KTVHD_RETURN_IF_ERROR(MakeParentLink(parents->level(0), child_folder, &create.parent));
    create.parent_virtual_size = parents->virtual_size();
  }
  std::unique_ptr<Image> child;
  KTVHD_RETURN_IF_ERROR(Image::Create(env, child_path, create, &child));
  std::unique_ptr<Chain> created(new Chain);
  created->env_ = &env;
  created->levels_.push_back(std::move(child));
  if (parents) {
    for (auto& level : parents->levels_) created->levels_.push_back(std::move(level));
    parents->levels_.clear();
  }
  *chain = std::move(created);
  return kOk;
}

Status Chain::Assemble(Env& env, std::vector<std::unique_ptr<Image>> levels, LockPolicy lock_policy,
                       bool parents_open, std::unique_ptr<Chain>* chain) {
  if (levels.empty()) return kInvalidParameter;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    if (!levels[i]->differencing()) return kInvalidParameter;
    if (levels[i + 1]->unique_id() != levels[i]->header().parent_unique_id) {
      return kChildParentIdMismatch;
    }
    if (levels[i + 1]->virtual_size() != levels[i]->virtual_size()) {
      return kChildParentSizeMismatch;
    }
  }
  std::unique_ptr<Chain> assembled(new Chain);
  assembled->env_ = &env;
  assembled->levels_ = std::move(levels);
  assembled->lock_policy_ = lock_policy;
  assembled->parents_open_ = parents_open;
  *chain = std::move(assembled);
  return kOk;
}

Chain::~Chain() { Close(); }

Status Chain::Close() {
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  Status first = kOk;
  for (auto& level : levels_) {
    Status s = level->Close();
    if (first == kOk) first = s;
  }
  return first;
}

Status Chain::StopWriting() {
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  for (auto& level : levels_) {
    Status s = level->StopWriting();
    if (s != kOk) return s;
  }
  return kOk;
}

void Chain::ResumeWriting() {
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  for (auto& level : levels_) level->ResumeWriting();
}

Status Chain::ParentCandidates(std::vector<std::string>* paths) {
  return ParentCandidates(0, paths);
}

Status Chain::ParentCandidates(size_t level, std::vector<std::string>* paths) {
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  paths->clear();
  if (level >= levels_.size()) return kInvalidParameter;
  return ParentCandidatePaths(*levels_[level], paths);
}

Status Chain::CheckRange(uint64_t offset, uint64_t size) const {
  uint64_t total = virtual_size();
  if (offset > total || size > total - offset) return kInvalidParameter;
  return kOk;
}

// In sectors, so that a huge sector number cannot wrap into range.
Status Chain::CheckSectorRange(uint64_t sector, uint64_t count) const {
  uint64_t total = virtual_size() / kSectorSize;
  if (sector > total || count > total - sector) return kInvalidParameter;
  return kOk;
}

Status Chain::ReadLevelLocked(size_t level, uint64_t sector, uint64_t count, uint8_t* out) {
  if (level >= levels_.size()) {
    std::memset(out, 0, count * kSectorSize);
    return kOk;
  }
  Image& image = *levels_[level];
  while (count > 0) {
    bool present = false;
    uint32_t run = 0;
    KTVHD_RETURN_IF_ERROR(image.QueryRun(sector, count, &present, &run));
    if (present) {
      KTVHD_RETURN_IF_ERROR(image.ReadPresent(sector, run, out));
    } else if (image.differencing()) {
      KTVHD_RETURN_IF_ERROR(ReadLevelLocked(level + 1, sector, run, out));
    } else {
      std::memset(out, 0, size_t{run} * kSectorSize);
    }
    sector += run;
    count -= run;
    out += size_t{run} * kSectorSize;
  }
  return kOk;
}

namespace {

// Joins run to last when it continues it (the next bytes of the same level's
// file, or more zeros).
bool JoinExtent(DataExtent* last, const DataExtent& run) {
  if (last->level != run.level || last->offset + last->length != run.offset) return false;
  if (run.level != kZeroExtent && last->file_offset + last->length != run.file_offset) {
    return false;
  }
  last->length += run.length;
  return true;
}

}  // namespace

// The same walk as ReadLevelLocked, recording where each run would be read.
template <typename Take>
Status Chain::WalkExtentsLocked(size_t level, uint64_t sector, uint64_t count, Take& take,
                                bool* stopped) {
  *stopped = false;
  if (level >= levels_.size()) {
    *stopped = !take(DataExtent{sector * kSectorSize, count * kSectorSize, kZeroExtent, 0});
    return kOk;
  }
  Image& image = *levels_[level];
  while (count > 0 && !*stopped) {
    bool present = false;
    uint32_t run = 0;
    KTVHD_RETURN_IF_ERROR(image.QueryRun(sector, count, &present, &run));
    const uint64_t offset = sector * kSectorSize, length = uint64_t{run} * kSectorSize;
    if (present) {
      *stopped = !take(DataExtent{offset, length, level, image.PresentSectorOffset(sector)});
    } else if (image.differencing()) {
      KTVHD_RETURN_IF_ERROR(WalkExtentsLocked(level + 1, sector, run, take, stopped));
    } else {
      *stopped = !take(DataExtent{offset, length, kZeroExtent, 0});
    }
    sector += run;
    count -= run;
  }
  return kOk;
}

Status Chain::MapExtents(uint64_t offset, uint64_t length, std::vector<DataExtent>* extents) {
  extents->clear();
  if (offset % kSectorSize != 0 || length % kSectorSize != 0) return kInvalidParameter;
  KTVHD_RETURN_IF_ERROR(CheckRange(offset, length));
  auto append = [extents](const DataExtent& run) {
    if (extents->empty() || !JoinExtent(&extents->back(), run)) extents->push_back(run);
    return true;
  };
  bool stopped = false;
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  return WalkExtentsLocked(0, offset / kSectorSize, length / kSectorSize, append, &stopped);
}

Status Chain::MapFirstExtent(uint64_t offset, uint64_t length, DataExtent* extent) {
  *extent = DataExtent{};
  if (offset % kSectorSize != 0 || length % kSectorSize != 0) return kInvalidParameter;
  KTVHD_RETURN_IF_ERROR(CheckRange(offset, length));
  bool started = false;
  // The walk ends at the first run that does not continue the first one.
  auto join = [extent, &started](const DataExtent& run) {
    if (!started) {
      *extent = run;
      started = true;
      return true;
    }
    return JoinExtent(extent, run);
  };
  bool stopped = false;
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  return WalkExtentsLocked(0, offset / kSectorSize, length / kSectorSize, join, &stopped);
}

Status Chain::OverwritePresent(uint64_t offset, const void* data, size_t size, bool* written) {
  *written = false;
  KTVHD_RETURN_IF_ERROR(CheckRange(offset, size));
  if (size == 0 || offset % kSectorSize != 0 || size % kSectorSize != 0) return kOk;
  // Shared: beside reads, flushes and other writes of whole sectors, never
  // beside a write of partial sectors, Close or a layout change (merge,
  // compaction), which run alone.
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  Image& child = *levels_[0];
  if (!child.writable()) return kOk;
  const uint64_t sector = offset / kSectorSize, count = size / kSectorSize;
  bool present = false;
  uint32_t run = 0;
  KTVHD_RETURN_IF_ERROR(child.QueryRun(sector, count, &present, &run));
  if (!present || run != count) return kOk;
  KTVHD_RETURN_IF_ERROR(child.OverwritePresent(sector, run, data));
  *written = true;
  return kOk;
}

Status Chain::ReadSectorsFromLevel(size_t first_level, uint64_t sector, uint64_t count,
                                   void* data) {
  KTVHD_RETURN_IF_ERROR(CheckSectorRange(sector, count));
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  return ReadLevelLocked(first_level, sector, count, static_cast<uint8_t*>(data));
}

Status Chain::ReadSectors(uint64_t sector, uint64_t count, void* data) {
  return ReadSectorsFromLevel(0, sector, count, data);
}

Status Chain::Read(uint64_t offset, void* data, size_t size) {
  KTVHD_RETURN_IF_ERROR(CheckRange(offset, size));
  if (size == 0) return kOk;
  auto* out = static_cast<uint8_t*>(data);
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  if (offset % kSectorSize == 0 && size % kSectorSize == 0) {
    return ReadLevelLocked(0, offset / kSectorSize, size / kSectorSize, out);
  }
  uint64_t first = offset / kSectorSize;
  uint64_t last = (offset + size - 1) / kSectorSize;
  std::vector<uint8_t> buffer((last - first + 1) * kSectorSize);
  KTVHD_RETURN_IF_ERROR(ReadLevelLocked(0, first, last - first + 1, buffer.data()));
  std::memcpy(out, buffer.data() + (offset - first * kSectorSize), size);
  return kOk;
}

Status Chain::WriteSectors(uint64_t sector, uint64_t count, const void* data) {
  KTVHD_RETURN_IF_ERROR(CheckSectorRange(sector, count));
  // Shared: whole sectors go beside reads and other writes (the image
  // orders allocations and new bits itself).
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  return levels_[0]->WriteSectors(sector, count, data);
}

Status Chain::Write(uint64_t offset, const void* data, size_t size) {
  KTVHD_RETURN_IF_ERROR(CheckRange(offset, size));
  if (size == 0) return kOk;
  auto* in = static_cast<const uint8_t*>(data);
  if (offset % kSectorSize == 0 && size % kSectorSize == 0) {
    std::shared_lock<std::shared_mutex> lock(io_mutex_);
    return levels_[0]->WriteSectors(offset / kSectorSize, size / kSectorSize, in);
  }
  // Partial sectors at either end take the rest of their bytes from what
  // the chain reads there now: alone, so that no other write to those
  // sectors comes between the read and the write.
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  Image& child = *levels_[0];
  uint64_t first = offset / kSectorSize;
  uint64_t last = (offset + size - 1) / kSectorSize;
  uint64_t count = last - first + 1;
  std::vector<uint8_t> buffer(count * kSectorSize);
  KTVHD_RETURN_IF_ERROR(ReadLevelLocked(0, first, 1, buffer.data()));
  if (count > 1) {
    KTVHD_RETURN_IF_ERROR(ReadLevelLocked(0, last, 1, buffer.data() + (count - 1) * kSectorSize));
  }
  std::memcpy(buffer.data() + (offset - first * kSectorSize), in, size);
  return child.WriteSectors(first, count, buffer.data());
}

Status Chain::Flush() {
  // Shared: every write that returned before the flush has its bits in the
  // image's memory, which the image's commit makes durable; writes still
  // under way need not wait, nor be waited for.
  std::shared_lock<std::shared_mutex> lock(io_mutex_);
  for (auto& level : levels_) {
    if (level->writable()) KTVHD_RETURN_IF_ERROR(level->Flush());
  }
  return kOk;
}

Status Chain::SetUniqueId(const UniqueId& id) {
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  return levels_[0]->SetUniqueId(id);
}

Status Chain::SetParentPath(const std::string& parent_path) {
  std::unique_lock<std::shared_mutex> lock(io_mutex_);
  Image& child = *levels_[0];
  if (!child.differencing()) return kInvalidType;
  if (!child.writable()) return kAccessDenied;
  std::string cwd;
  KTVHD_RETURN_IF_ERROR(env_->CurrentFolder(&cwd));
  std::string absolute = AbsolutePath(cwd, parent_path);
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(env_->Open(absolute, FileAccess::kReadOnly, &file));
  FileIdentity identity;
  KTVHD_RETURN_IF_ERROR(file->GetIdentity(&identity));
  if (identity == child.identity()) return kDifferencingChainCycleDetected;
  if (lock_policy_ == LockPolicy::kByAccess) {
    // Held while the link is recorded, so no writer changes it meanwhile.
    bool already_ours = false;
    for (size_t i = 1; i < levels_.size(); ++i) {
      if (levels_[i]->identity() == identity) already_ours = true;
    }
    if (!already_ours) KTVHD_RETURN_IF_ERROR(file->SetLock(LockMode::kShared));
  }
  std::string real;
  KTVHD_RETURN_IF_ERROR(env_->RealPath(absolute, &real));
  std::unique_ptr<Image> parent;
  Status s = Image::Load(std::move(file), real, false, &parent);
  if (s != kOk) return IsOpenFailure(s) ? s : kChildParentIdMismatch;
  // Re-pointing a child at a disk with other content silently corrupts
  // what the child reads; only the disk it was made over will do (another
  // size is reported as another disk).
  if (CheckParentCandidate(child, *parent) != kOk) return kChildParentIdMismatch;
  // The child's own descendants are not known here, so the limit is held
  // for the chain the child itself would open: the child over the new
  // parent's chain.
  std::vector<std::unique_ptr<Image>> new_chain;
  new_chain.push_back(std::move(parent));
  const size_t new_depth = CountChainLevels(*env_, &new_chain);
  // A new parent whose own ancestors pass through the child would leave a
  // chain that loops; every later open would refuse it.
  for (const auto& ancestor : new_chain) {
    if (ancestor->identity() == child.identity()) return kDifferencingChainCycleDetected;
  }
  if (new_depth >= kMaxChainDepth) return kVirtualDiskLimitation;
  ParentLink link;
  KTVHD_RETURN_IF_ERROR(MakeParentLink(*new_chain[0], FolderOf(child.path()), &link));
  return child.SetParentLink(link);
}

}  // namespace vhd
