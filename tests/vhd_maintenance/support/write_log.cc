/*
 * Wraps each file opened or created through it so that changes the inner file accepted are also
 * recorded in a log that the wrappers share. A successful write or truncation adds an entry under
 * the file's path, and a successful sync clears the entries of that path. ReplayLatestUnsynced
 * picks the entry with the highest sequence number over all paths and applies it with plain system
 * calls, past the inner file system. Renames and removals are forwarded without touching the log,
 * so an entry keeps the path its file was opened under.
 */
#include "support/write_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

namespace ktvhd_test {

using namespace vhd;

class WriteLog::Log {
 public:
  void Add(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbered under the lock, so each path's entries are in rising order and the last one is that
    // path's newest. Latest depends on this.
    entry.sequence = ++sequence_;
    pending_[entry.path].push_back(std::move(entry));
  }
  void Synced(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[path].clear();
  }
  // Compares only the last pending entry of each path: with a's last at 3 and b's last at 5, b's
  // is copied out. When nothing is pending, *latest stays as it was.
  bool Latest(Entry* latest) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (const auto& file : pending_) {
      // found is tested before latest->sequence because the caller's entry holds no number until
      // the first match.
      if (!file.second.empty() && (!found || file.second.back().sequence > latest->sequence)) {
        *latest = file.second.back();
        found = true;
      }
    }
    return found;
  }

 private:
  std::mutex mutex_;
  uint64_t sequence_ = 0;
  std::map<std::string, std::vector<Entry>> pending_;
};

namespace {

class LoggedFile final : public File {
 public:
  LoggedFile(std::unique_ptr<File> inner, std::string path, std::shared_ptr<WriteLog::Log> log)
      : inner_(std::move(inner)), path_(std::move(path)), log_(std::move(log)) {}

  Status ReadAt(uint64_t offset, void* data, size_t size) override {
    return inner_->ReadAt(offset, data, size);
  }
  Status WriteAt(uint64_t offset, const void* data, size_t size) override {
    KTVHD_RETURN_IF_ERROR(inner_->WriteAt(offset, data, size));
    // Reached only if the inner write succeeded. The bytes are copied because the caller's buffer
    // may be gone by the time of a replay.
    log_->Add({0, path_, false, offset, std::string(static_cast<const char*>(data), size)});
    return kOk;
  }
  Status Sync() override {
    // A failed sync returns here and leaves the entries pending, since nothing is known to have
    // reached the disk.
    KTVHD_RETURN_IF_ERROR(inner_->Sync());
    log_->Synced(path_);
    return kOk;
  }
  void StartWriteback(uint64_t offset, uint64_t size) override {
    inner_->StartWriteback(offset, size);
  }
  Status GetSize(uint64_t* size) override { return inner_->GetSize(size); }
  Status Truncate(uint64_t size) override {
    KTVHD_RETURN_IF_ERROR(inner_->Truncate(size));
    log_->Add({0, path_, true, size, {}});
    return kOk;
  }
  Status SetLock(LockMode mode) override { return inner_->SetLock(mode); }
  Status GetIdentity(FileIdentity* identity) override { return inner_->GetIdentity(identity); }
  Status GetModificationTime(int64_t* unix_seconds) override {
    return inner_->GetModificationTime(unix_seconds);
  }
  int descriptor() const override { return inner_->descriptor(); }

 private:
  std::unique_ptr<File> inner_;
  std::string path_;
  // Shared with the WriteLog, so the log lives as long as any open file that records into it.
  std::shared_ptr<WriteLog::Log> log_;
};

}  // namespace

WriteLog::WriteLog(FileSystem& inner) : inner_(inner), log_(std::make_shared<Log>()) {}
WriteLog::~WriteLog() = default;

bool WriteLog::ReplayLatestUnsynced() {
  Entry latest;
  if (!log_->Latest(&latest)) return false;
  // Without O_CREAT, a file that is no longer at its path makes the replay return false instead of
  // appearing anew.
  int fd = open(latest.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure. The entry stays in the log, so a second call with no sync
  // between applies the same one again.
  bool done = latest.truncate ? ftruncate(fd, static_cast<off_t>(latest.offset)) == 0
                              : pwrite(fd, latest.bytes.data(), latest.bytes.size(),
                                       static_cast<off_t>(latest.offset)) ==
                                    static_cast<ssize_t>(latest.bytes.size());
  close(fd);
  return done;
}

Status WriteLog::Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) {
  std::unique_ptr<File> inner;
  KTVHD_RETURN_IF_ERROR(inner_.Open(path, access, &inner));
  file->reset(new LoggedFile(std::move(inner), path, log_));
  return kOk;
}

Status WriteLog::Create(const std::string& path, std::unique_ptr<File>* file) {
  std::unique_ptr<File> inner;
  KTVHD_RETURN_IF_ERROR(inner_.Create(path, &inner));
  file->reset(new LoggedFile(std::move(inner), path, log_));
  return kOk;
}

Status WriteLog::RenameNoReplace(const std::string& from, const std::string& to) {
  return inner_.RenameNoReplace(from, to);
}
Status WriteLog::Remove(const std::string& path) { return inner_.Remove(path); }
Status WriteLog::SyncFolder(const std::string& folder) { return inner_.SyncFolder(folder); }
Status WriteLog::Exists(const std::string& path, bool* exists) {
  return inner_.Exists(path, exists);
}
Status WriteLog::RealPath(const std::string& path, std::string* real) {
  return inner_.RealPath(path, real);
}
Status WriteLog::CurrentFolder(std::string* folder) { return inner_.CurrentFolder(folder); }

}  // namespace ktvhd_test
