#include "vhd_test/crash_harness.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "vhd_test/files.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

namespace {

// Files of a folder (recursively), to restore before every run.
using Snapshot = std::map<std::string, std::vector<uint8_t>>;

void TakeSnapshot(const std::string& folder, const std::string& prefix, Snapshot* out) {
  for (const std::string& name : FolderEntries(folder)) {
    std::string path = folder + "/" + name;
    ASSERT_TRUE(FileExists(path)) << path;
    if (IsFolder(path)) {
      TakeSnapshot(path, prefix + name + "/", out);
    } else {
      (*out)[prefix + name] = ReadAll(path);
    }
  }
}

// Removes files (folders stay; the snapshots here never remove folders).
void RemoveFiles(const std::string& folder) {
  for (const std::string& name : FolderEntries(folder)) {
    std::string path = folder + "/" + name;
    if (IsFolder(path)) {
      RemoveFiles(path);
    } else {
      unlink(path.c_str());
    }
  }
}

void Restore(const std::string& folder, const Snapshot& snapshot) {
  RemoveFiles(folder);
  for (const auto& file : snapshot) WriteAll(folder + "/" + file.first, file.second);
}

}  // namespace

const Fault kAllFaults[5] = {Fault::kCut, Fault::kCutKeepingNewest, Fault::kCutKeepingAll,
                             Fault::kDiskFull, Fault::kIoError};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kCut:
      return "cut";
    case Fault::kCutKeepingNewest:
      return "cut keeping the newest write";
    case Fault::kCutKeepingAll:
      return "cut keeping every earlier write";
    case Fault::kDiskFull:
      return "disk full";
    case Fault::kIoError:
      return "I/O error";
    case Fault::kCutTearingFirst:
      return "cut tearing the newest write, its first sector kept";
    case Fault::kCutTearingLast:
      return "cut tearing the newest write, its last sector kept";
  }
  return "?";
}

void ArmFault(FaultInjectingEnv& env, Fault fault, uint64_t n) {
  if (n == 0) return;
  switch (fault) {
    case Fault::kCut:
      env.CutAt(n, CutMode::kDropUnsynced);
      break;
    case Fault::kCutKeepingNewest:
      env.CutAt(n, CutMode::kKeepNewestUnsynced);
      break;
    case Fault::kCutKeepingAll:
      env.CutAt(n, CutMode::kKeepAllUnsynced);
      break;
    case Fault::kDiskFull:
      env.FailAt(n, ENOSPC, /*sticky=*/true);
      break;
    case Fault::kIoError:
      env.FailAt(n, EIO);
      break;
    case Fault::kCutTearingFirst:
      env.CutAt(n, CutMode::kTearNewestKeepingFirst);
      break;
    case Fault::kCutTearingLast:
      env.CutAt(n, CutMode::kTearNewestKeepingLast);
      break;
  }
}

uint64_t InjectAtEveryMutation(const std::string& folder, Fault fault,
                               const std::function<void(vhd::Env&)>& op,
                               const std::function<void(bool completed)>& check) {
  Snapshot snapshot;
  TakeSnapshot(folder, "", &snapshot);
  for (uint64_t n = 1;; ++n) {
    Restore(folder, snapshot);
    FaultInjectingEnv env(vhd_env::DefaultEnv());
    ArmFault(env, fault, n);
    op(env);
    bool completed = env.mutation_count() < n;
    SCOPED_TRACE("fault at mutation " + std::to_string(n));
    check(completed);
    if (::testing::Test::HasFatalFailure()) return n;
    if (completed) return n - 1;
  }
}

}  // namespace vhd_test
