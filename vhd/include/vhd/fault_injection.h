// A fault-injecting double of the file layer, for crash and error tests.
//
// It wraps another FileSystem and counts mutations: every WriteAt,
// Truncate and Sync of any file it opened, and every Create,
// RenameNoReplace and Remove. (A sync counts so that power can also be
// lost while one is under way, with only some of its writes on disk.) Writes and size changes stay in memory until the file's Sync,
// which applies them to the inner file in order, so the inner files always
// hold exactly what a machine would still have after losing power.
//
//   FailAt(n, err): mutation n fails with the errno's platform error (for
//     ENOSPC, EIO, ...) and has no effect; with sticky, every later
//     mutation fails too (a full disk stays full).
//   CutAt(n, mode): power is lost at mutation n: it and everything after
//     it is refused (ERROR_IO_DEVICE), and of the writes not yet synced
//     either none survives (kDropUnsynced), or only the newest one of each
//     file does (kKeepNewestUnsynced: a disk that wrote its cache out of
//     order; it exposes a write that went out before what it depends on
//     was synced). Afterwards open the files again through the inner
//     FileSystem to see what survived.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vhd/file.h"

namespace vhd {

enum class CutMode { kDropUnsynced, kKeepNewestUnsynced };

class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& inner);
  ~FaultInjectingFileSystem() override;

  void FailAt(uint64_t mutation, int err, bool sticky = false);
  void CutAt(uint64_t mutation, CutMode mode = CutMode::kDropUnsynced);
  void ClearFaults();

  // Mutations attempted so far (the cut or failed one included).
  uint64_t mutation_count() const;
  bool cut() const;

  Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) override;
  Status Create(const std::string& path, std::unique_ptr<File>* file) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncFolder(const std::string& folder) override;
  Status Exists(const std::string& path, bool* exists) override;
  Status RealPath(const std::string& path, std::string* real) override;
  Status CurrentFolder(std::string* folder) override;

  // Shared with the files it hands out, which may outlive it.
  class Plan;

 private:
  FileSystem& inner_;
  std::shared_ptr<Plan> plan_;
};

}  // namespace vhd
