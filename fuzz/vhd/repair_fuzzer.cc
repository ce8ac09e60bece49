// Feeds arbitrary bytes to the check and the repair as a two-level chain
// (the chain target's input: the child's length as 4 little-endian bytes,
// one byte the chain target uses and this one ignores, the child, then
// the parent). The child is checked, repaired, undone, salvaged and undone
// again; then the parent, as a disk of its own, the same way. Each time:
//   - a repair that succeeds leaves a disk whose check finds what the
//     repair said remains;
//   - a chain that opened before (the child over its parent, and the
//     parent alone) still opens after a repair of either file, and reads
//     as before (after a salvage: outside the ranges it gave up);
//   - the undo gives back both files' bytes exactly, and removes its file;
//   - a repair that fails, or has nothing to do, leaves both files' bytes
//     as they were.
// Nothing may crash or hang, and a repair writes only the file it repairs.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scratch_files.h"
#include "vhd/chain.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"
#include "vhd/repair.h"

namespace {

using namespace vhd;

constexpr uint64_t kSector = 512;
// The sectors compared: a run at the start and a few spread over the disk.
constexpr uint64_t kRunSectors = 16;
constexpr uint64_t kSpreadPoints = 8;

using fuzz_scratch::Folder;
using fuzz_scratch::WriteFile;

std::string Child() { return Folder() + "/child.vhd"; }
std::string Parent() { return Folder() + "/parent.vhd"; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

// What the disk reads at the compared sectors (sector, bytes), or nothing
// when it does not open.
using Reads = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

bool Capture(const std::string& disk, Reads* reads) {
  reads->clear();
  ChainOpenOptions o;
  std::unique_ptr<Chain> chain;
  if (Chain::Open(vhd_env::DefaultEnv(), disk, o, &chain) != kOk) return false;
  const uint64_t sectors = chain->virtual_size() / kSector;
  std::vector<uint64_t> starts = {0};
  for (uint64_t i = 1; i <= kSpreadPoints; ++i) starts.push_back(sectors / (kSpreadPoints + 1) * i);
  if (sectors > 0) starts.push_back(sectors - 1);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (uint64_t start : starts) {
    if (start >= sectors) continue;
    const uint64_t n = std::min(kRunSectors, sectors - start);
    std::vector<uint8_t> run(n * kSector);
    if (chain->ReadSectors(start, n, run.data()) != kOk) return false;
    reads->emplace_back(start, std::move(run));
  }
  return true;
}

using Kinds = std::vector<std::pair<std::string, uint64_t>>;

Kinds FindingsOf(const std::vector<CheckFinding>& findings) {
  Kinds kinds;
  for (const CheckFinding& f : findings) kinds.emplace_back(f.kind, f.offset);
  return kinds;
}

bool GivenUp(const RepairReport& report, uint64_t offset) {
  for (const RepairAction& a : report.actions) {
    if (a.given_up_length != 0 && offset >= a.given_up_offset &&
        offset - a.given_up_offset < a.given_up_length) {
      return true;
    }
  }
  return false;
}

// What the input's files hold, and what each chain read before a repair.
struct Before {
  std::vector<uint8_t> child;
  std::vector<uint8_t> parent;
  bool child_opened = false;  // the child over its parent
  Reads child_reads;
  bool parent_opened = false;  // the parent alone
  Reads parent_reads;
};

// A chain that opened before reads as before, outside what the repair
// gave up. A range given up in the parent is given up in the child too,
// where the child reads the parent.
void ExpectReads(const std::string& disk, const Reads& before, const RepairReport& report) {
  Reads now;
  if (!Capture(disk, &now)) abort();
  if (now.size() != before.size()) abort();
  for (size_t i = 0; i < now.size(); ++i) {
    for (uint64_t s = 0; s < now[i].second.size() / kSector; ++s) {
      const uint64_t at = (now[i].first + s) * kSector;
      if (GivenUp(report, at)) continue;
      if (std::memcmp(now[i].second.data() + s * kSector, before[i].second.data() + s * kSector,
                      kSector) != 0) {
        abort();
      }
    }
  }
}

// One repair (or salvage) of disk (the child or the parent) and its undo,
// with the invariants.
void RepairAndUndo(const std::string& disk, const Before& before, bool salvage) {
  RepairOptions options;
  options.salvage = salvage;
  RepairReport report;
  const Status status = RepairDisk(vhd_env::DefaultEnv(), disk, options, &report);
  const bool undo_exists = access(RepairUndoPath(disk).c_str(), F_OK) == 0;
  if (undo_exists != report.undo_written) abort();
  // Only the disk repaired is written, whichever of the two it is.
  if (disk != Child() && ReadFile(Child()) != before.child) abort();
  if (disk != Parent() && ReadFile(Parent()) != before.parent) abort();
  if (!undo_exists) {
    if (ReadFile(disk) != (disk == Child() ? before.child : before.parent)) abort();
    return;
  }
  if (status == kOk) {
    CheckReport after;
    if (CheckDisk(vhd_env::DefaultEnv(), disk, CheckOptions{}, &after) != kOk) abort();
    if (FindingsOf(after.findings) != FindingsOf(report.remaining)) abort();
    if (before.child_opened) ExpectReads(Child(), before.child_reads, report);
    if (before.parent_opened) ExpectReads(Parent(), before.parent_reads, report);
  }
  UndoReport undone;
  if (UndoRepair(vhd_env::DefaultEnv(), disk, &undone) != kOk) abort();
  if (access(RepairUndoPath(disk).c_str(), F_OK) == 0) abort();
  if (ReadFile(Child()) != before.child) abort();
  if (ReadFile(Parent()) != before.parent) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t child_size = 0;
  std::memcpy(&child_size, data, 4);
  data += 5;
  size -= 5;
  child_size = static_cast<uint32_t>(std::min<size_t>(child_size, size));
  Before before;
  before.child.assign(data, data + child_size);
  before.parent.assign(data + child_size, data + size);
  WriteFile(Child(), before.child.data(), before.child.size());
  WriteFile(Parent(), before.parent.data(), before.parent.size());
  unlink(RepairUndoPath(Child()).c_str());
  unlink(RepairUndoPath(Parent()).c_str());

  before.child_opened = Capture(Child(), &before.child_reads);
  before.parent_opened = Capture(Parent(), &before.parent_reads);
  for (const std::string& disk : {Child(), Parent()}) {
    CheckReport check;
    if (CheckDisk(vhd_env::DefaultEnv(), disk, CheckOptions{}, &check) != kOk) continue;
    RepairAndUndo(disk, before, false);
    RepairAndUndo(disk, before, true);
  }
  return 0;
}
