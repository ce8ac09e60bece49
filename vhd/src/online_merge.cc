#include "vhd/online_merge.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "engine_access.h"
#include "image_blocks.h"
#include "merge_copy.h"
#include "parent_resolution.h"
#include "parent_switch.h"
#include "path_text.h"
#include "progress_meter.h"

namespace vhd {

namespace {

// The chain's one merge, claimed for as long as this lives.
class MergeClaim {
 public:
  explicit MergeClaim(Chain& chain) : flag_(EngineAccess::Merging(chain)) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~MergeClaim() {
    if (held_) flag_.store(false);
  }
  MergeClaim(const MergeClaim&) = delete;
  MergeClaim& operator=(const MergeClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

// A writable open of a level the chain opened read-only, beside the
// chain's own: the chain goes on reading through its open (whose view of
// the sectors the merge does not shadow stays right), the merge writes
// through this one. The exclusive image lock passes from the chain's open
// (shared) to this one and back; in between neither holds any lock for
// the moment a claim takes, which is as long as a claim of a lock ever
// leaves a file unlocked (File::SetLock replaces a lock by releasing it
// first). A level the chain writes itself is written through the chain's
// own image.
//
// The lock changes run alone (io, when given, is taken exclusively for
// them; else the caller holds it): on some platforms a file's lock comes
// with a handle of its own, which a read beside the change would miss.
class LevelWriter {
 public:
  LevelWriter(Env& env, Image& level, std::shared_mutex* io) : env_(env), level_(level), io_(io) {}
  ~LevelWriter() { Finish(); }
  LevelWriter(const LevelWriter&) = delete;
  LevelWriter& operator=(const LevelWriter&) = delete;

  Status Begin() {
    if (level_.writable()) {
      active_ = true;
      return kOk;
    }
    std::unique_lock<std::shared_mutex> alone;
    if (io_ != nullptr) alone = std::unique_lock<std::shared_mutex>(*io_);
    File& reader = EngineAccess::FileOf(level_);
    // First, or the platform's share modes would count the chain's own
    // open against the writer.
    KTVHD_RETURN_IF_ERROR(reader.SetLock(LockMode::kNone));
    Status s = OpenWriter();
    if (s != kOk) {
      writer_.reset();
      reader.SetLock(LockMode::kShared);
      return s;
    }
    active_ = separate_ = true;
    return kOk;
  }

  // Where the merge writes.
  Image& image() { return writer_ ? *writer_ : level_; }
  // Whether the chain's image of the level must be reloaded to see what
  // was written.
  bool separate() const { return separate_; }

  // Makes what was written durable and, for a separate writer, closes it
  // and gives the chain's open its shared lock back.
  Status Finish() {
    if (!active_) return kOk;
    active_ = false;
    if (!separate_) return level_.Flush();
    Status s = writer_->Close();
    writer_.reset();
    std::unique_lock<std::shared_mutex> alone;
    if (io_ != nullptr) alone = std::unique_lock<std::shared_mutex>(*io_);
    Status relocked = EngineAccess::FileOf(level_).SetLock(LockMode::kShared);
    return s != kOk ? s : relocked;
  }

 private:
  Status OpenWriter() {
    std::unique_ptr<File> file;
    KTVHD_RETURN_IF_ERROR(env_.Open(level_.path(), FileAccess::kReadWrite, &file));
    // The name may lead to another file by now; only the chain's will do.
    FileIdentity identity;
    KTVHD_RETURN_IF_ERROR(file->GetIdentity(&identity));
    if (identity != level_.identity()) return kSharingViolation;
    KTVHD_RETURN_IF_ERROR(file->SetLock(LockMode::kExclusive));
    // As every open: a header an earlier switch left torn (which the
    // chain's read-only open completed in memory only) is completed.
    KTVHD_RETURN_IF_ERROR(
        ParentSwitch::LoadImage(env_, std::move(file), level_.path(), true, &writer_));
    if (writer_->unique_id() != level_.unique_id() ||
        writer_->virtual_size() != level_.virtual_size()) {
      return kChildParentIdMismatch;
    }
    return kOk;
  }

  Env& env_;
  Image& level_;
  std::shared_mutex* io_;
  std::unique_ptr<Image> writer_;
  bool active_ = false;
  bool separate_ = false;
};

// The switch, with the chain's I/O lock held exclusively: the level above
// the sources is re-pointed at the target, then the chain drops the
// sources.
Status SwitchLocked(Chain& chain, size_t level, size_t target_level, OnlineMergeResult* result) {
  Env& env = EngineAccess::EnvOf(chain);
  Image& above = chain.level(level - 1);
  Image& target = chain.level(target_level);
  ParentLink link;
  KTVHD_RETURN_IF_ERROR(MakeParentLink(target, FolderOf(above.path()), &link));
  LevelWriter writer(env, above, nullptr);
  KTVHD_RETURN_IF_ERROR(writer.Begin());
  Status s = ParentSwitch::Switch(env, writer.image(), link);
  Status finished = writer.Finish();
  if (s != kOk) return s;
  // The disks now hold the new chain: the chain follows whatever else
  // fails, as its next open would.
  result->switched = true;
  Status reloaded = writer.separate() ? EngineAccess::Reload(above) : kOk;
  auto& levels = EngineAccess::Levels(chain);
  std::vector<std::unique_ptr<Image>> dropped;
  for (size_t i = level; i < target_level; ++i) {
    result->left.push_back(levels[i]->path());
    dropped.push_back(std::move(levels[i]));
  }
  levels.erase(levels.begin() + level, levels.begin() + target_level);
  for (auto& image : dropped) {
    Status closed = image->Close();
    if (finished == kOk) finished = closed;
  }
  return finished != kOk ? finished : reloaded;
}

}  // namespace

Status MergeLevelInOpenChain(Chain& chain, size_t level, const OnlineMergeOptions& options,
                             OnlineMergeResult* result) {
  OnlineMergeResult ignored;
  if (result == nullptr) result = &ignored;
  *result = OnlineMergeResult{};
  const size_t levels = chain.level_count();
  if (level == 0 || level >= levels || options.depth == 0 || options.depth >= levels - level) {
    return kInvalidParameter;
  }
  if (chain.lock_policy() != LockPolicy::kByAccess || !chain.parents_open()) return kAccessDenied;
  MergeClaim claim(chain);
  if (!claim.held()) return kBusy;
  const size_t target_level = level + options.depth;
  const MergeSources sources{level, target_level};
  Image& target = chain.level(target_level);
  std::shared_mutex& io = EngineAccess::IoMutex(chain);

  const uint64_t sectors = chain.virtual_size() / kSectorSize;
  ProgressMeter meter(options.progress, sectors * kSectorSize);
  KTVHD_RETURN_IF_ERROR(meter.Start());
  LevelWriter writer(EngineAccess::EnvOf(chain), target, &io);
  KTVHD_RETURN_IF_ERROR(writer.Begin());
  Image& written = writer.image();
  ImageBlocks written_blocks(written);
  Status s = kOk;
  {
    std::unique_lock<std::shared_mutex> lock(io);
    uint64_t new_blocks = 0;
    s = CountNewTargetBlocks(chain, sources, written, &new_blocks);
    if (s == kOk) written_blocks.ExpectNewBlocks(new_blocks);
  }
  MergeCopier copier(chain, sources, written);
  for (uint64_t first = 0; s == kOk && first < sectors; first += kMergeChunkSectors) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<uint64_t>(kMergeChunkSectors, sectors - first));
    {
      // Shared: reads and writes of the chain go on beside the copy. The
      // sources are read-only levels nobody writes, and the chain never
      // reads the target's copied sectors while a source shadows them.
      std::shared_lock<std::shared_mutex> lock(io);
      s = copier.CopyChunk(first, count);
    }
    if (s == kOk && first + count < sectors) s = meter.AdvanceTo((first + count) * kSectorSize);
  }
  {
    std::unique_lock<std::shared_mutex> lock(io);
    written_blocks.ExpectNewBlocks(0);
  }
  // The target's copies durable, its table entries and bits committed.
  Status finished = writer.Finish();
  if (writer.separate()) {
    std::unique_lock<std::shared_mutex> lock(io);
    Status reloaded = EngineAccess::Reload(target);
    if (finished == kOk) finished = reloaded;
  }
  if (s == kOk) s = finished;
  if (s != kOk) return s;

  if (options.guard != nullptr) KTVHD_RETURN_IF_ERROR(options.guard->BeginLayoutChange());
  {
    std::unique_lock<std::shared_mutex> lock(io);
    s = SwitchLocked(chain, level, target_level, result);
  }
  if (options.guard != nullptr) options.guard->EndLayoutChange();
  if (s == kOk) meter.Finish();
  return s;
}

Status FindChainLevel(Env& env, Chain& chain, const std::string& path, size_t* level) {
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(env.Open(path, FileAccess::kReadOnly, &file));
  FileIdentity identity;
  KTVHD_RETURN_IF_ERROR(file->GetIdentity(&identity));
  std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
  for (size_t i = 0; i < chain.level_count(); ++i) {
    if (chain.level(i).identity() == identity) {
      *level = i;
      return kOk;
    }
  }
  return kInvalidParameter;
}

Status FindOtherChildren(Env& env, Chain& chain, size_t level,
                         const std::vector<std::string>& names,
                         std::vector<std::string>* children) {
  children->clear();
  std::shared_lock<std::shared_mutex> lock(EngineAccess::IoMutex(chain));
  if (level >= chain.level_count()) return kInvalidParameter;
  const Image& parent = chain.level(level);
  const std::string folder = FolderOf(parent.path());
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos) {
      continue;
    }
    const std::string path = JoinPath(folder, name);
    std::unique_ptr<Image> image;
    // Only read, unlocked: a disk another process writes still names its
    // parent in its header, which its writer does not change.
    if (Image::Open(env, path, FileAccess::kReadOnly, LockMode::kNone, &image) != kOk) continue;
    bool ours = false;
    for (size_t i = 0; i < chain.level_count(); ++i) {
      if (chain.level(i).identity() == image->identity()) ours = true;
    }
    if (ours || !image->differencing()) continue;
    if (CheckParentCandidate(*image, parent) == kOk) children->push_back(path);
  }
  return kOk;
}

}  // namespace vhd
