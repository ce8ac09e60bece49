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

class WriteLog final : public vhd::FileSystem {
 public:
  // Files are opened through `inner` (typically the fault-injecting double)
  // and named by `path` as given.
  explicit WriteLog(vhd::FileSystem& inner);
  ~WriteLog() override;

  // Applies the latest write (or truncation) not followed by a sync of its
  // file directly to the file at its path on the real file system. False
  // when there is none.
  bool ReplayLatestUnsynced();

  vhd::Status Open(const std::string& path, vhd::FileAccess access,
                     std::unique_ptr<vhd::File>* file) override;
  vhd::Status Create(const std::string& path, std::unique_ptr<vhd::File>* file) override;
  vhd::Status RenameNoReplace(const std::string& from, const std::string& to) override;
  vhd::Status Remove(const std::string& path) override;
  vhd::Status SyncFolder(const std::string& folder) override;
  vhd::Status Exists(const std::string& path, bool* exists) override;
  vhd::Status RealPath(const std::string& path, std::string* real) override;
  vhd::Status CurrentFolder(std::string* folder) override;

  struct Entry {
    uint64_t sequence;
    std::string path;
    bool truncate;
    uint64_t offset;  // or the new size
    std::string bytes;
  };
  class Log;

 private:
  vhd::FileSystem& inner_;
  std::shared_ptr<Log> log_;
};

}  // namespace ktvhd_test
