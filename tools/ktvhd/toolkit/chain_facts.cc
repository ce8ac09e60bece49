#include "toolkit/chain_facts.h"

#include <memory>
#include <set>

#include "engine_identifier.h"
#include "toolkit/engine_disk.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {
namespace {

// The four characters of a creator field (big-endian), anything outside
// printable ASCII as '?'.
std::string FourCharacters(uint32_t value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((value >> shift) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

// The facts of level index of chain, read from what its open holds.
LevelFacts FactsOf(vhd::Chain& chain, size_t index) {
  vhd::Image& image = chain.level(index);
  LevelFacts facts;
  const vhd::Footer& footer = image.footer();
  facts.path = image.path();
  facts.type = vhd::DiskTypeName(image.type());
  facts.file_device = image.identity().device;
  facts.file_inode = image.identity().inode;
  facts.identifier = IdentifierText(image.unique_id());
  facts.virtual_size = image.virtual_size();
  if (image.GetPhysicalSize(&facts.file_size) != vhd::kOk) facts.file_size = 0;
  facts.block_size = image.block_size();
  facts.block_count = image.sparse() ? image.block_count() : 0;
  facts.allocated_blocks = image.allocated_block_count();
  facts.allocated_bytes = image.UsedFileBytes();
  facts.created = vhd::kVhdEpochUnixSeconds + footer.timestamp;
  facts.creator_application = FourCharacters(footer.creator_application);
  facts.creator_version = footer.creator_version;
  facts.creator_host_os = FourCharacters(footer.creator_host_os);
  if (image.differencing()) {
    facts.parent_identifier = IdentifierText(image.header().parent_unique_id);
    facts.parent_timestamp = vhd::kVhdEpochUnixSeconds + image.header().parent_timestamp;
    std::vector<std::string> candidates;
    if (chain.ParentCandidates(index, &candidates) == vhd::kOk && !candidates.empty()) {
      facts.parent_location = candidates.front();
    }
  }
  return facts;
}

// The parent file's modification time as a child records it: whole seconds
// from 2000 to 2136, clamped. Asked of the parent's open file, so that no
// file of the chain is opened twice.
void NoteParentModified(vhd::Image& parent, LevelFacts* child) {
  int64_t modified = 0;
  if (parent.GetModificationTime(&modified) != vhd::kOk) return;
  const int64_t earliest = vhd::kVhdEpochUnixSeconds;
  const int64_t latest = vhd::kVhdEpochUnixSeconds + int64_t{0xFFFFFFFF};
  child->parent_modified = modified < earliest ? earliest : modified > latest ? latest : modified;
  child->parent_modified_known = true;
}

vhd::Status OpenOneLevel(vhd::Env& env, const std::string& path,
                         std::unique_ptr<vhd::Chain>* level) {
  vhd::ChainOpenOptions options;
  options.open_parents = false;
  options.lock_policy = vhd::LockPolicy::kNone;
  return vhd::Chain::Open(env, path, options, level);
}

// Why a parent candidate was refused; the most telling refusal describes
// the break (a disk of another identifier or size says more than a file
// that is absent).
struct Refusal {
  int rank = 0;  // 0: none yet
  std::string path;
  Failure failure;
  std::string identifier;
};

void Consider(Refusal candidate, Refusal* best) {
  if (candidate.rank > best->rank) *best = std::move(candidate);
}

Refusal RefusalOf(const std::string& path, const std::string& child, uint32_t code,
                  const std::string& cause) {
  Refusal refusal;
  refusal.path = path;
  refusal.failure.path = path;
  refusal.failure.detail = " of " + child;
  refusal.failure.code = code;
  refusal.failure.cause = cause;
  return refusal;
}

// Where the chain below level stops short: each place the disk says its
// parent is, in the engine's order, is tried as the engine tries it (the
// identifier and size the child records, no level twice).
void DescribeBreak(vhd::Env& env, vhd::Chain& level, const std::set<std::string>& seen,
                   ChainFacts* facts, std::unique_ptr<vhd::Chain>* parent) {
  vhd::Image& child = level.level(0);
  std::vector<std::string> candidates;
  if (level.ParentCandidates(&candidates) != vhd::kOk || candidates.empty()) {
    Failure failure;
    failure.action = "find the parent of";
    failure.path = child.path();
    failure.code = vhd::StatusCode(vhd::kParentVhdNotFound);
    failure.cause = "the differencing disk records no parent location";
    facts->chain_break = failure;
    return;
  }
  Refusal best;
  for (const std::string& candidate : candidates) {
    std::unique_ptr<vhd::Chain> opened;
    const vhd::Status status = OpenOneLevel(env, candidate, &opened);
    if (status == vhd::kFileNotFound || status == vhd::kPathNotFound) {
      Refusal refusal = RefusalOf(candidate, child.path(), vhd::StatusCode(status), "");
      refusal.rank = 1;
      refusal.failure.action = "open the parent";
      Consider(refusal, &best);
      continue;
    }
    if (status != vhd::kOk) {
      Refusal refusal = RefusalOf(candidate, child.path(), vhd::StatusCode(status), "");
      refusal.rank = 2;
      refusal.failure.action = "open the parent";
      Consider(refusal, &best);
      continue;
    }
    vhd::Image& found = opened->level(0);
    if (found.unique_id() != child.header().parent_unique_id) {
      const std::string identifier = IdentifierText(found.unique_id());
      Refusal refusal =
          RefusalOf(candidate, child.path(), vhd::StatusCode(vhd::kChildParentIdMismatch),
                    "its identifier is " + identifier + ", but the child records " +
                        IdentifierText(child.header().parent_unique_id) +
                        ": the parent was replaced, or its identifier was changed");
      refusal.rank = 3;
      refusal.failure.action = "use the parent";
      refusal.identifier = identifier;
      Consider(refusal, &best);
      continue;
    }
    if (found.virtual_size() != child.virtual_size()) {
      Refusal refusal =
          RefusalOf(candidate, child.path(), vhd::StatusCode(vhd::kChildParentSizeMismatch),
                    "its size is " + std::to_string(found.virtual_size()) +
                        " bytes, but the child's is " + std::to_string(child.virtual_size()));
      refusal.rank = 4;
      refusal.failure.action = "use the parent";
      Consider(refusal, &best);
      continue;
    }
    if (seen.count(found.path()) != 0) {
      Refusal refusal =
          RefusalOf(candidate, child.path(), vhd::StatusCode(vhd::kDifferencingChainCycleDetected),
                    "the chain loops: " + found.path() + " is already in the chain");
      refusal.rank = 5;
      refusal.failure.action = "use the parent";
      Consider(refusal, &best);
      continue;
    }
    *parent = std::move(opened);
    return;
  }
  facts->chain_break = best.failure;
  facts->break_path = best.path;
  facts->break_identifier = best.identifier;
}

}  // namespace

uint32_t ReadWholeChainFacts(const std::string& file, ChainFacts* facts) {
  *facts = ChainFacts();
  vhd::Env& env = vhd_env::DefaultEnv();
  vhd::ChainOpenOptions whole;
  whole.lock_policy = vhd::LockPolicy::kNone;
  std::unique_ptr<vhd::Chain> chain;
  const vhd::Status chain_status = vhd::Chain::Open(env, file, whole, &chain);
  if (chain_status != vhd::kOk) return vhd::StatusCode(chain_status);
  for (size_t i = 0; i < chain->level_count(); ++i) {
    facts->levels.push_back(FactsOf(*chain, i));
    if (i > 0) NoteParentModified(chain->level(i), &facts->levels[i - 1]);
  }
  facts->complete = true;
  return 0;
}

MaybeFailure ReadChainFacts(const std::string& file, ChainFacts* facts) {
  const uint32_t refusal = ReadWholeChainFacts(file, facts);
  if (refusal == 0) return std::nullopt;
  return ReadChainFactsLevelByLevel(file, refusal, facts);
}

MaybeFailure ReadChainFactsLevelByLevel(const std::string& file, uint32_t refusal,
                                        ChainFacts* facts) {
  *facts = ChainFacts();
  const vhd::Status chain_status = vhd::Status{refusal};
  vhd::Env& env = vhd_env::DefaultEnv();
  // The engine refuses the chain as a whole; walking it one level at a time
  // shows where it stops.
  std::unique_ptr<vhd::Chain> level;
  if (vhd::Status s = OpenOneLevel(env, file, &level); s != vhd::kOk)
    return EngineFailure("open", file, vhd::StatusCode(s));
  std::set<std::string> seen;
  while (true) {
    vhd::Image& image = level->level(0);
    facts->levels.push_back(FactsOf(*level, 0));
    seen.insert(image.path());
    if (!image.differencing() || facts->levels.size() >= vhd::kMaxChainDepth) break;
    std::unique_ptr<vhd::Chain> parent;
    DescribeBreak(env, *level, seen, facts, &parent);
    if (!parent) return std::nullopt;
    NoteParentModified(parent->level(0), &facts->levels.back());
    level = std::move(parent);
  }
  // Every level opened: the chain is refused for what no single level
  // shows, its depth.
  Failure failure = EngineFailure("open the chain of", file, vhd::StatusCode(chain_status));
  if (chain_status == vhd::kVirtualDiskLimitation) {
    failure.cause =
        "it is deeper than the " + std::to_string(vhd::kMaxChainDepth) + " levels a chain may have";
  }
  facts->chain_break = failure;
  return std::nullopt;
}

bool ParentTimestampAgrees(const LevelFacts& level) {
  return level.parent_modified_known && level.parent_modified == level.parent_timestamp;
}

}  // namespace ktvhd_tool
