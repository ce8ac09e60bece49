// Feeds arbitrary bytes to the engine as a two-level chain: a child and its
// parent, side by side in a scratch folder (the input is the child's length
// as 4 little-endian bytes, the child, then the parent). Whatever opens is
// read, written, compacted, merged and compacted again, and after every
// step the disk must read as a model of it says: nothing may crash, hang,
// lose a write or change what the disk reads.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vhd/chain.h"
#include "vhd/compaction.h"
#include "vhd/merge.h"
#include "scratch_files.h"
#include "vhd_env/default_env.h"

namespace {

using namespace vhd;

constexpr uint64_t kSector = 512;
// The sectors the model follows: a run at the start and a few spread over
// the disk, so that huge virtual sizes cost no more than small ones.
constexpr uint64_t kRunSectors = 64;
constexpr uint64_t kSpreadPoints = 16;

using fuzz_scratch::Folder;
using fuzz_scratch::WriteFile;

std::string Child() { return Folder() + "/child.vhd"; }
std::string Parent() { return Folder() + "/parent.vhd"; }

// The first sector of every followed range.
std::vector<uint64_t> FollowedSectors(uint64_t sectors) {
  std::vector<uint64_t> starts;
  if (sectors == 0) return starts;
  starts.push_back(0);
  for (uint64_t i = 1; i <= kSpreadPoints; ++i) {
    uint64_t s = sectors / (kSpreadPoints + 1) * i;
    if (s + 1 <= sectors) starts.push_back(s);
  }
  starts.push_back(sectors - 1);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

struct Model {
  uint64_t sectors = 0;
  std::vector<uint64_t> starts;
  std::vector<std::vector<uint8_t>> runs;  // what each followed range reads

  uint64_t RunLength(size_t i) const {
    uint64_t limit = i + 1 < starts.size() ? starts[i + 1] : sectors;
    return std::min(kRunSectors, limit - starts[i]);
  }
};

// Reads the followed ranges; false when a read fails.
bool Capture(Chain& chain, Model* model) {
  model->sectors = chain.virtual_size() / kSector;
  model->starts = FollowedSectors(model->sectors);
  model->runs.clear();
  for (size_t i = 0; i < model->starts.size(); ++i) {
    std::vector<uint8_t> run(model->RunLength(i) * kSector);
    if (chain.ReadSectors(model->starts[i], model->RunLength(i), run.data()) != kOk) return false;
    model->runs.push_back(std::move(run));
  }
  return true;
}

// The chain reads as the model says, or the process aborts.
void Expect(Chain& chain, const Model& model) {
  if (chain.virtual_size() / kSector != model.sectors) abort();
  for (size_t i = 0; i < model.starts.size(); ++i) {
    std::vector<uint8_t> run(model.RunLength(i) * kSector);
    if (chain.ReadSectors(model.starts[i], model.RunLength(i), run.data()) != kOk) abort();
    if (run != model.runs[i]) abort();
  }
}

// Only the two scratch files may take part: a fuzzed locator may name any
// disk on the machine, and this target writes.
bool OnlyScratchFiles(const Chain& chain) {
  static const std::string parent = [] {
    char* real = realpath(Folder().c_str(), nullptr);
    if (real == nullptr) abort();
    std::string path = std::string(real) + "/parent.vhd";
    free(real);
    return path;
  }();
  return chain.level_count() == 1 || (chain.level_count() == 2 && chain.level(1).path() == parent);
}

Status OpenChain(const std::string& path, uint32_t writable, std::unique_ptr<Chain>* chain) {
  if (writable > 1) {
    // Which parent it is, found without writing to it first.
    std::unique_ptr<Chain> look;
    Status s = OpenChain(path, 0, &look);
    if (s != kOk) return s;
  }
  ChainOpenOptions o;
  o.writable_levels = writable;
  Status s = Chain::Open(vhd_env::DefaultEnv(), path, o, chain);
  if (s == kOk && !OnlyScratchFiles(**chain)) {
    chain->reset();
    return vhd::kAccessDenied;
  }
  return s;
}

// Opens path and checks it against the model; an open that worked before
// must work again.
void Reopen(const std::string& path, const Model& model) {
  std::unique_ptr<Chain> chain;
  if (OpenChain(path, 0, &chain) != kOk) abort();
  Expect(*chain, model);
}

// Writes recognisable sectors into some followed ranges and into the model.
bool WriteSome(Chain& chain, Model* model, uint8_t seed) {
  for (size_t i = seed % 3; i < model->starts.size(); i += 3) {
    std::vector<uint8_t>& run = model->runs[i];
    const uint64_t count = 1 + seed % model->RunLength(i);
    for (uint64_t b = 0; b < count * kSector; ++b) {
      run[b] = static_cast<uint8_t>(seed + b * 31 + i);
    }
    if (chain.WriteSectors(model->starts[i], count, run.data()) != kOk) return false;
  }
  return true;
}

void Compact(const std::string& path, const Model& model) {
  std::unique_ptr<Chain> chain;
  if (OpenChain(path, 1, &chain) != kOk) return;
  Status s = CompactImage(*chain, nullptr, nullptr);
  if (s == kOk) Expect(*chain, model);
  if (chain->Close() != kOk && s == kOk) abort();
  chain.reset();
  if (s == kOk) Reopen(path, model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t child_size = 0;
  std::memcpy(&child_size, data, 4);
  const uint8_t seed = data[4];
  data += 5;
  size -= 5;
  child_size = static_cast<uint32_t>(std::min<size_t>(child_size, size));
  WriteFile(Child(), data, child_size);
  WriteFile(Parent(), data + child_size, size - child_size);

  Model model;
  {
    std::unique_ptr<Chain> chain;
    if (OpenChain(Child(), 0, &chain) != kOk) return 0;
    if (!Capture(*chain, &model)) return 0;
  }
  // A write through the child, read back after reopening.
  {
    std::unique_ptr<Chain> chain;
    if (OpenChain(Child(), 1, &chain) != kOk) return 0;
    if (!WriteSome(*chain, &model, seed)) return 0;
    Expect(*chain, model);
    if (chain->Close() != kOk) return 0;
  }
  Reopen(Child(), model);
  Compact(Child(), model);
  // The child into its parent: the parent then reads as the child did.
  bool merged = false;
  {
    std::unique_ptr<Chain> chain;
    if (OpenChain(Child(), 2, &chain) == kOk && chain->level_count() == 2) {
      const std::string parent = chain->level(1).path();
      merged = MergeIntoAncestor(*chain, 1) == kOk;
      if (chain->Close() != kOk) merged = false;
      chain.reset();
      if (merged) {
        Reopen(parent, model);
        Compact(parent, model);
      }
    }
  }
  (void)merged;
  return 0;
}
