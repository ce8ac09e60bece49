// A file-system wrapper that remembers the writes and truncations of each
// file since that file's last successful sync, so that a test can replay the
// latest of them onto what survived a cut: the crash in which that write
// reached the disk but the earlier unsynced ones did not. A commit point
// written without syncing what it points to first shows up that way.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vhd/file.h"

namespace ktvhd_test {

class WriteLog final : public ktvhd::FileSystem {
 public:
  // Files are opened through `inner` (typically the fault-injecting double)
  // and named by `path` as given.
  explicit WriteLog(ktvhd::FileSystem& inner);
  ~WriteLog() override;

  // Applies the latest write (or truncation) not followed by a sync of its
  // file directly to the file at its path on the real file system. False
  // when there is none.
  bool ReplayLatestUnsynced();

  ktvhd::Status Open(const std::string& path, ktvhd::FileAccess access,
                     std::unique_ptr<ktvhd::File>* file) override;
  ktvhd::Status Create(const std::string& path, std::unique_ptr<ktvhd::File>* file) override;
  ktvhd::Status RenameNoReplace(const std::string& from, const std::string& to) override;
  ktvhd::Status Remove(const std::string& path) override;
  ktvhd::Status SyncFolder(const std::string& folder) override;
  ktvhd::Status Exists(const std::string& path, bool* exists) override;
  ktvhd::Status RealPath(const std::string& path, std::string* real) override;
  ktvhd::Status CurrentFolder(std::string* folder) override;

  struct Entry {
    uint64_t sequence;
    std::string path;
    bool truncate;
    uint64_t offset;  // or the new size
    std::string bytes;
  };
  class Log;

 private:
  ktvhd::FileSystem& inner_;
  std::shared_ptr<Log> log_;
};

}  // namespace ktvhd_test
