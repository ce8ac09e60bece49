#include "planned_file.h"

#include <algorithm>
#include <cstring>

namespace vhd {

Status PlannedFile::ReadBase(uint64_t offset, void* data, size_t size) const {
  auto* out = static_cast<uint8_t*>(data);
  std::memset(out, 0, size);
  if (offset >= base_size_) return kOk;
  const size_t from_base = static_cast<size_t>(std::min<uint64_t>(size, base_size_ - offset));
  return base_.ReadAt(offset, out, from_base);
}

Status PlannedFile::Read(uint64_t offset, void* data, size_t size) const {
  if (offset > size_ || size_ - offset < size) return kHandleEof;
  KTVHD_RETURN_IF_ERROR(ReadBase(offset, data, size));
  auto* out = static_cast<uint8_t*>(data);
  const uint64_t end = offset + size;
  // In planning order: a later write wins where two overlap.
  for (const PlannedWrite& w : writes_) {
    const uint64_t lo = std::max(offset, w.offset);
    const uint64_t hi = std::min(end, w.offset + w.bytes.size());
    if (lo >= hi) continue;
    std::memcpy(out + (lo - offset), w.bytes.data() + (lo - w.offset), hi - lo);
  }
  return kOk;
}

void PlannedFile::Write(uint64_t offset, const void* data, size_t size, int step) {
  const auto* in = static_cast<const uint8_t*>(data);
  writes_.push_back(PlannedWrite{offset, std::vector<uint8_t>(in, in + size), step});
  size_ = std::max(size_, offset + size);
}

namespace {

// The plan as a read-only file.
class PlannedView final : public File {
 public:
  explicit PlannedView(const PlannedFile& plan) : plan_(plan) {}
  Status ReadAt(uint64_t offset, void* data, size_t size) override {
    return plan_.Read(offset, data, size);
  }
  Status WriteAt(uint64_t, const void*, size_t) override { return kAccessDenied; }
  Status Sync() override { return kOk; }
  Status GetSize(uint64_t* size) override {
    *size = plan_.size();
    return kOk;
  }
  Status Truncate(uint64_t) override { return kAccessDenied; }
  // The real file is held by the repair already.
  Status SetLock(LockMode) override { return kOk; }
  Status GetIdentity(FileIdentity* identity) override { return plan_.base().GetIdentity(identity); }
  Status GetModificationTime(int64_t* unix_seconds) override {
    return plan_.base().GetModificationTime(unix_seconds);
  }

 private:
  const PlannedFile& plan_;
};

}  // namespace

PlanningEnv::PlanningEnv(Env& inner, const std::string& planned_path, const PlannedFile& plan)
    : inner_(inner), planned_path_(planned_path), plan_(plan) {
  if (inner_.RealPath(planned_path, &planned_real_) != kOk) planned_real_.clear();
}

Status PlanningEnv::Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) {
  if (access != FileAccess::kReadOnly) return kAccessDenied;
  std::string real;
  if (path == planned_path_ ||
      (!planned_real_.empty() && inner_.RealPath(path, &real) == kOk && real == planned_real_)) {
    file->reset(new PlannedView(plan_));
    return kOk;
  }
  return inner_.Open(path, access, file);
}

Status PlanningEnv::Create(const std::string&, std::unique_ptr<File>*) { return kAccessDenied; }
Status PlanningEnv::RenameNoReplace(const std::string&, const std::string&) {
  return kAccessDenied;
}
Status PlanningEnv::Remove(const std::string&) { return kAccessDenied; }
Status PlanningEnv::SyncFolder(const std::string&) { return kOk; }
Status PlanningEnv::Exists(const std::string& path, bool* exists) {
  return inner_.Exists(path, exists);
}
Status PlanningEnv::RealPath(const std::string& path, std::string* real) {
  return inner_.RealPath(path, real);
}
Status PlanningEnv::CurrentFolder(std::string* folder) { return inner_.CurrentFolder(folder); }
int64_t PlanningEnv::NowUnixSeconds() { return inner_.NowUnixSeconds(); }
Status PlanningEnv::FillRandom(void* data, size_t size) { return inner_.FillRandom(data, size); }

}  // namespace vhd
