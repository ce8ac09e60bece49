#include "vhd_test/fault_injection.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace vhd_test {

using vhd::File;
using vhd::FileAccess;
using vhd::FileIdentity;
using vhd::kOk;
using vhd::LockMode;
using vhd::Status;
using vhd::StatusFromErrno;

namespace {

// What a file does when power is lost.
class PowerCutListener {
 public:
  virtual ~PowerCutListener() = default;
  virtual void OnPowerCut(CutMode mode) = 0;
};

// What one file holds beyond its inner file: the writes and size changes
// not yet synced, shared by every open of the file, as a system's cache
// is (a sync through any open makes them durable).
//   extents: written bytes not yet synced, non-overlapping, by offset;
//   zero_from: inner bytes at or beyond this offset read as zeros (a
//     truncation since the last sync cut them off);
//   size: the size a reader sees now.
struct Unsynced {
  std::mutex mutex;
  // The newest unsynced mutation, for the cuts that keep or tear it.
  bool has_newest = false;
  bool newest_is_truncate = false;
  uint64_t newest_offset = 0;
  std::string newest_data;
  std::map<uint64_t, std::string> extents;
  uint64_t zero_from = 0;
  uint64_t size = 0;
};

}  // namespace

class FaultInjectingEnv::Plan {
 public:
  // The state every open of the file with this identity shares.
  std::shared_ptr<Unsynced> UnsyncedOf(const FileIdentity& identity, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = unsynced_[{identity.device, identity.inode}];
    std::shared_ptr<Unsynced> state = slot.lock();
    if (!state) {
      state = std::make_shared<Unsynced>();
      state->zero_from = state->size = size;
      slot = state;
    }
    return state;
  }
  void Register(PowerCutListener* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.insert(file);
  }
  void Unregister(PowerCutListener* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(file);
  }
  // Counts one mutation and says whether it may go ahead.
  Status Admit() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (cut_) return vhd::kIoDevice;
    if (cut_at_ != 0 && count_ >= cut_at_) {
      cut_ = true;
      for (PowerCutListener* file : files_) file->OnPowerCut(cut_mode_);
      return vhd::kIoDevice;
    }
    if (fail_at_ != 0 && (count_ == fail_at_ || (sticky_ && count_ > fail_at_))) {
      return StatusFromErrno(fail_errno_);
    }
    return kOk;
  }
  // Anything else (reads, syncs) only fails once power is gone.
  Status Alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_ ? vhd::kIoDevice : kOk;
  }
  void FailAt(uint64_t n, int err, bool sticky) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_at_ = n;
    fail_errno_ = err;
    sticky_ = sticky;
  }
  void CutAt(uint64_t n, CutMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_at_ = n;
    cut_mode_ = mode;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_at_ = cut_at_ = 0;
    cut_ = false;
  }
  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void CountSync() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++syncs_;
  }
  uint64_t syncs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }
  void CountWritebackHint() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writeback_hints_;
  }
  uint64_t writeback_hints() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeback_hints_;
  }
  bool cut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t count_ = 0;
  uint64_t syncs_ = 0;
  uint64_t writeback_hints_ = 0;
  uint64_t fail_at_ = 0;
  int fail_errno_ = EIO;
  bool sticky_ = false;
  uint64_t cut_at_ = 0;
  CutMode cut_mode_ = CutMode::kDropUnsynced;
  bool cut_ = false;
  std::set<PowerCutListener*> files_;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<Unsynced>> unsynced_;
};

namespace {

using Plan = FaultInjectingEnv::Plan;

// An open file whose writes and size changes wait in memory (in the
// Unsynced state of its file, which its other opens share) until Sync.
class BufferedFile final : public File, public PowerCutListener {
 public:
  // Where a copy is split in two: whole sectors on either side.
  static constexpr uint64_t kCopySplitUnit = 512;

  BufferedFile(std::unique_ptr<File> inner, std::shared_ptr<Plan> plan,
               std::shared_ptr<Unsynced> unsynced)
      : inner_(std::move(inner)), plan_(std::move(plan)), u_(std::move(unsynced)) {
    plan_->Register(this);
  }
  ~BufferedFile() override { plan_->Unregister(this); }

  void OnPowerCut(CutMode mode) override {
    std::lock_guard<std::mutex> lock(u_->mutex);
    if (mode == CutMode::kKeepAllUnsynced) ApplyUnsyncedLocked();
    if (mode == CutMode::kKeepNewestUnsynced && u_->has_newest) {
      if (u_->newest_is_truncate) {
        inner_->Truncate(u_->newest_offset);
      } else {
        inner_->WriteAt(u_->newest_offset, u_->newest_data.data(), u_->newest_data.size());
      }
    }
    const bool tear =
        mode == CutMode::kTearNewestKeepingFirst || mode == CutMode::kTearNewestKeepingLast;
    if (tear && u_->has_newest && !u_->newest_is_truncate) {
      const size_t size = u_->newest_data.size();
      const size_t keep = std::min<size_t>(size, kCopySplitUnit);
      const size_t from =
          mode == CutMode::kTearNewestKeepingFirst || size <= keep ? 0 : size - keep;
      inner_->WriteAt(u_->newest_offset + from, u_->newest_data.data() + from, keep);
    }
    u_->has_newest = false;
    u_->newest_data.clear();
  }

  Status ReadAt(uint64_t offset, void* data, size_t size) override {
    KTVHD_RETURN_IF_ERROR(plan_->Alive());
    std::lock_guard<std::mutex> lock(u_->mutex);
    if (offset + size > u_->size) return vhd::kHandleEof;
    auto* out = static_cast<uint8_t*>(data);
    std::memset(out, 0, size);
    if (offset < u_->zero_from) {
      size_t from_inner = static_cast<size_t>(std::min<uint64_t>(size, u_->zero_from - offset));
      KTVHD_RETURN_IF_ERROR(inner_->ReadAt(offset, out, from_inner));
    }
    uint64_t end = offset + size;
    auto it = u_->extents.upper_bound(offset);
    if (it != u_->extents.begin()) --it;
    for (; it != u_->extents.end() && it->first < end; ++it) {
      uint64_t e_begin = it->first, e_end = it->first + it->second.size();
      uint64_t lo = std::max(offset, e_begin), hi = std::min(end, e_end);
      if (lo >= hi) continue;
      std::memcpy(out + (lo - offset), it->second.data() + (lo - e_begin), hi - lo);
    }
    return kOk;
  }

  Status WriteAt(uint64_t offset, const void* data, size_t size) override {
    KTVHD_RETURN_IF_ERROR(plan_->Admit());
    std::lock_guard<std::mutex> lock(u_->mutex);
    if (size == 0) return kOk;
    uint64_t end = offset + size;
    std::string merged(static_cast<const char*>(data), size);
    uint64_t merged_begin = offset;
    // Fold in the extents this write overlaps, keeping their bytes outside
    // the written range. Adjoining extents stay apart, so a run of
    // sequential writes is not copied over and over.
    auto it = u_->extents.upper_bound(offset);
    if (it != u_->extents.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.size() > offset) it = prev;
    }
    while (it != u_->extents.end() && it->first < end) {
      uint64_t e_begin = it->first, e_end = it->first + it->second.size();
      if (e_begin < merged_begin) {
        merged.insert(0, it->second.substr(0, merged_begin - e_begin));
        merged_begin = e_begin;
      }
      if (e_end > end) merged.append(it->second.substr(end - e_begin));
      it = u_->extents.erase(it);
    }
    u_->extents.emplace(merged_begin, std::move(merged));
    u_->size = std::max(u_->size, end);
    RememberNewest(false, offset, static_cast<const char*>(data), size);
    return kOk;
  }

  // A copy is the writes it makes: the first half of the range, then the
  // rest, each a mutation of its own, so that a fault can fall inside a
  // copy and leave only its first part written.
  Status CopyRangeFrom(File& source, uint64_t source_offset, uint64_t offset,
                       uint64_t size) override {
    std::string bytes(static_cast<size_t>(size), '\0');
    KTVHD_RETURN_IF_ERROR(source.ReadAt(source_offset, &bytes[0], bytes.size()));
    const size_t first = size > kCopySplitUnit ? size / 2 / kCopySplitUnit * kCopySplitUnit : size;
    KTVHD_RETURN_IF_ERROR(WriteAt(offset, bytes.data(), first));
    if (first == bytes.size()) return kOk;
    return WriteAt(offset + first, bytes.data() + first, bytes.size() - first);
  }

  // What a reader sees: the inner file's data below the point a
  // truncation cut it off, and the unsynced writes; everything else is a
  // hole.
  Status FindData(uint64_t offset, uint64_t* begin, uint64_t* end) override {
    KTVHD_RETURN_IF_ERROR(plan_->Alive());
    std::lock_guard<std::mutex> lock(u_->mutex);
    *begin = *end = std::max(offset, u_->size);
    if (offset < u_->zero_from) {
      uint64_t inner_begin = 0, inner_end = 0;
      KTVHD_RETURN_IF_ERROR(inner_->FindData(offset, &inner_begin, &inner_end));
      inner_end = std::min(inner_end, u_->zero_from);
      if (inner_begin < inner_end) {
        *begin = inner_begin;
        *end = inner_end;
      }
    }
    auto it = u_->extents.upper_bound(offset);
    if (it != u_->extents.begin() && std::prev(it)->first + std::prev(it)->second.size() > offset) {
      --it;
    }
    if (it != u_->extents.end() && std::max(offset, it->first) < *begin) {
      *begin = std::max(offset, it->first);
      *end = it->first + it->second.size();
    }
    return kOk;
  }

  // A hint, not a mutation: counted, and nothing to hold back.
  void StartWriteback(uint64_t /*offset*/, uint64_t /*size*/) override {
    plan_->CountWritebackHint();
  }

  Status Sync() override {
    KTVHD_RETURN_IF_ERROR(plan_->Admit());
    plan_->CountSync();
    std::lock_guard<std::mutex> lock(u_->mutex);
    KTVHD_RETURN_IF_ERROR(ApplyUnsyncedLocked());
    KTVHD_RETURN_IF_ERROR(inner_->Sync());
    u_->extents.clear();
    u_->zero_from = u_->size;
    u_->has_newest = false;
    u_->newest_data.clear();
    return kOk;
  }

  Status GetSize(uint64_t* size) override {
    KTVHD_RETURN_IF_ERROR(plan_->Alive());
    std::lock_guard<std::mutex> lock(u_->mutex);
    *size = u_->size;
    return kOk;
  }

  Status Truncate(uint64_t size) override {
    KTVHD_RETURN_IF_ERROR(plan_->Admit());
    std::lock_guard<std::mutex> lock(u_->mutex);
    auto it = u_->extents.lower_bound(size);
    if (it != u_->extents.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.size() > size) prev->second.resize(size - prev->first);
    }
    u_->extents.erase(it, u_->extents.end());
    u_->zero_from = std::min(u_->zero_from, size);
    u_->size = size;
    RememberNewest(true, size, nullptr, 0);
    return kOk;
  }

  Status SetLock(LockMode mode) override {
    KTVHD_RETURN_IF_ERROR(plan_->Alive());
    return inner_->SetLock(mode);
  }
  Status GetIdentity(FileIdentity* identity) override { return inner_->GetIdentity(identity); }
  Status GetModificationTime(int64_t* unix_seconds) override {
    return inner_->GetModificationTime(unix_seconds);
  }

 private:
  // Puts every unsynced write and size change into the inner file, in the
  // order a reader sees them now.
  Status ApplyUnsyncedLocked() {
    uint64_t inner_size = 0;
    KTVHD_RETURN_IF_ERROR(inner_->GetSize(&inner_size));
    if (u_->zero_from < inner_size) KTVHD_RETURN_IF_ERROR(inner_->Truncate(u_->zero_from));
    for (const auto& e : u_->extents) {
      KTVHD_RETURN_IF_ERROR(inner_->WriteAt(e.first, e.second.data(), e.second.size()));
    }
    KTVHD_RETURN_IF_ERROR(inner_->GetSize(&inner_size));
    if (inner_size != u_->size) KTVHD_RETURN_IF_ERROR(inner_->Truncate(u_->size));
    return kOk;
  }

  void RememberNewest(bool truncate, uint64_t offset, const char* data, size_t size) {
    u_->has_newest = true;
    u_->newest_is_truncate = truncate;
    u_->newest_offset = offset;
    u_->newest_data.assign(data ? data : "", size);
  }

  std::unique_ptr<File> inner_;
  std::shared_ptr<Plan> plan_;
  std::shared_ptr<Unsynced> u_;
};

Status Wrap(std::unique_ptr<File> inner, const std::shared_ptr<Plan>& plan,
            std::unique_ptr<File>* file) {
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(inner->GetSize(&size));
  FileIdentity identity;
  KTVHD_RETURN_IF_ERROR(inner->GetIdentity(&identity));
  std::shared_ptr<Unsynced> unsynced = plan->UnsyncedOf(identity, size);
  file->reset(new BufferedFile(std::move(inner), plan, std::move(unsynced)));
  return kOk;
}

}  // namespace

FaultInjectingEnv::FaultInjectingEnv(vhd::Env& inner)
    : inner_(inner), plan_(std::make_shared<Plan>()) {}
FaultInjectingEnv::~FaultInjectingEnv() = default;

void FaultInjectingEnv::FailAt(uint64_t mutation, int err, bool sticky) {
  plan_->FailAt(mutation, err, sticky);
}
void FaultInjectingEnv::CutAt(uint64_t mutation, CutMode mode) { plan_->CutAt(mutation, mode); }
void FaultInjectingEnv::ClearFaults() { plan_->Clear(); }
uint64_t FaultInjectingEnv::mutation_count() const { return plan_->count(); }
uint64_t FaultInjectingEnv::file_sync_count() const { return plan_->syncs(); }
uint64_t FaultInjectingEnv::writeback_hint_count() const { return plan_->writeback_hints(); }
bool FaultInjectingEnv::cut() const { return plan_->cut(); }

Status FaultInjectingEnv::Open(const std::string& path, FileAccess access,
                               std::unique_ptr<File>* file) {
  KTVHD_RETURN_IF_ERROR(plan_->Alive());
  std::unique_ptr<File> inner;
  KTVHD_RETURN_IF_ERROR(inner_.Open(path, access, &inner));
  return Wrap(std::move(inner), plan_, file);
}

Status FaultInjectingEnv::Create(const std::string& path, std::unique_ptr<File>* file) {
  KTVHD_RETURN_IF_ERROR(plan_->Admit());
  std::unique_ptr<File> inner;
  KTVHD_RETURN_IF_ERROR(inner_.Create(path, &inner));
  return Wrap(std::move(inner), plan_, file);
}

Status FaultInjectingEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  KTVHD_RETURN_IF_ERROR(plan_->Admit());
  return inner_.RenameNoReplace(from, to);
}

Status FaultInjectingEnv::Remove(const std::string& path) {
  KTVHD_RETURN_IF_ERROR(plan_->Admit());
  return inner_.Remove(path);
}

Status FaultInjectingEnv::SyncFolder(const std::string& folder) {
  KTVHD_RETURN_IF_ERROR(plan_->Alive());
  return inner_.SyncFolder(folder);
}

Status FaultInjectingEnv::Exists(const std::string& path, bool* exists) {
  KTVHD_RETURN_IF_ERROR(plan_->Alive());
  return inner_.Exists(path, exists);
}

Status FaultInjectingEnv::RealPath(const std::string& path, std::string* real) {
  KTVHD_RETURN_IF_ERROR(plan_->Alive());
  return inner_.RealPath(path, real);
}

Status FaultInjectingEnv::CurrentFolder(std::string* folder) {
  return inner_.CurrentFolder(folder);
}

void FaultInjectingEnv::FixClock(int64_t unix_seconds) {
  clock_fixed_ = true;
  fixed_now_ = unix_seconds;
}

int64_t FaultInjectingEnv::NowUnixSeconds() {
  return clock_fixed_ ? fixed_now_ : inner_.NowUnixSeconds();
}

Status FaultInjectingEnv::FillRandom(void* data, size_t size) {
  return inner_.FillRandom(data, size);
}

}  // namespace vhd_test
