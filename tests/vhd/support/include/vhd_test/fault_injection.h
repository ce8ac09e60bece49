// A fault-injecting double of the engine's environment, for crash and error
// tests (crash_harness.h runs an operation under each fault in turn).
//
// It wraps another Env and counts mutations: every WriteAt,
// Truncate and Sync of any file it opened, and every Create,
// RenameNoReplace and Remove; a CopyRangeFrom counts as two writes (the
// first half of the range, then the rest), so a fault can fall inside it. (A sync counts so that
// power can also be lost while one is under way, with only some of its writes on disk.) Writes and
// size changes stay in memory until the file's Sync, which applies them to the inner file in order,
// so the inner files always hold exactly what a machine would still have after losing power.
//
//   FailAt(n, err): mutation n fails with the errno's platform error (for
//     ENOSPC, EIO, ...) and has no effect; with sticky, every later
//     mutation fails too (a full disk stays full).
//   CutAt(n, mode): power is lost at mutation n: it and everything after
//     it is refused (vhd::kIoDevice), and of the writes not yet synced
//     either none survives (kDropUnsynced), or only the newest one of each
//     file does (kKeepNewestUnsynced: a disk that wrote its cache out of
//     order; it exposes a write that went out before what it depends on
//     was synced), or all of them do (kKeepAllUnsynced: a torn sequence,
//     everything before the cut on disk, nothing after), or of the newest
//     one of each file only its first sector (kTearNewestKeepingFirst) or
//     its last sector (kTearNewestKeepingLast) reaches the disk (a write of
//     several sectors torn by the cut; one sector or less is never torn).
//     Afterwards open the files again through the inner Env to see what
//     survived.
//
// Randomness is the inner Env's; so is the clock, unless FixClock set it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vhd/env.h"

namespace vhd_test {

enum class CutMode {
  kDropUnsynced,
  kKeepNewestUnsynced,
  kKeepAllUnsynced,
  kTearNewestKeepingFirst,
  kTearNewestKeepingLast,
};

class FaultInjectingEnv final : public vhd::Env {
 public:
  explicit FaultInjectingEnv(vhd::Env& inner);
  ~FaultInjectingEnv() override;

  void FailAt(uint64_t mutation, int err, bool sticky = false);
  void CutAt(uint64_t mutation, CutMode mode = CutMode::kDropUnsynced);
  void ClearFaults();

  // Mutations attempted so far (the cut or failed one included).
  // From now on the clock says unix_seconds.
  void FixClock(int64_t unix_seconds);

  uint64_t mutation_count() const;
  // File syncs that went through (folder syncs not included).
  uint64_t file_sync_count() const;
  // StartWriteback hints the files were given.
  uint64_t writeback_hint_count() const;
  bool cut() const;

  vhd::Status Open(const std::string& path, vhd::FileAccess access,
                   std::unique_ptr<vhd::File>* file) override;
  vhd::Status Create(const std::string& path, std::unique_ptr<vhd::File>* file) override;
  vhd::Status RenameNoReplace(const std::string& from, const std::string& to) override;
  vhd::Status Remove(const std::string& path) override;
  vhd::Status SyncFolder(const std::string& folder) override;
  vhd::Status Exists(const std::string& path, bool* exists) override;
  vhd::Status RealPath(const std::string& path, std::string* real) override;
  vhd::Status CurrentFolder(std::string* folder) override;
  int64_t NowUnixSeconds() override;
  vhd::Status FillRandom(void* data, size_t size) override;

  // Shared with the files it hands out, which may outlive it.
  class Plan;

 private:
  vhd::Env& inner_;
  bool clock_fixed_ = false;
  int64_t fixed_now_ = 0;
  std::shared_ptr<Plan> plan_;
};

}  // namespace vhd_test
