// A disk as a stack of images: the child (level 0), its parent (level 1),
// ... down to a fixed or dynamic base. Reads go down the stack sector run
// by sector run (a differencing level's clear bitmap bit means "the level
// below"); writes go to the child.
//
// Parent resolution, for each differencing level in turn: the W2ru
// (relative) locators against the child's folder first, then the W2ku
// (absolute) ones, then the Parent Unicode Name beside the child. A
// candidate is accepted only when it loads as an image whose identifier is
// the one the child records and whose size is the child's. When none is
// accepted the most telling reason wins: kSharingViolation (a writer
// holds it), kChildParentSizeMismatch, kChildParentIdMismatch,
// kDifferencingChainErrorInParent (it is damaged), kParentVhdAccessDenied,
// and kParentVhdNotFound. A candidate that is already in the
// chain is kDifferencingChainCycleDetected.
//
// Locking: levels opened for writing hold the exclusive image lock, the
// others the shared one, so a file never has two writers, nor a writer and
// a reader, across processes; on POSIX these are the file's share modes,
// which every other opener honours too. LockPolicy::kNone (information only) opens
// every level read-only without locks.
//
// Threads: Read, MapExtents, OverwritePresent, Flush and writes of whole
// sectors (Write, WriteSectors) may run concurrently, new blocks and bitmap
// bits included; writes of partial sectors, Close and metadata changes are
// serialised against everything else by the chain itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vhd/env.h"
#include "vhd/extent_map.h"
#include "vhd/file.h"
#include "vhd/image.h"
#include "vhd/status.h"

namespace vhd {

enum class LockPolicy {
  kByAccess,  // exclusive for writable levels, shared for the others
  kNone,      // no locks; every level read-only
};

struct ChainOpenOptions {
  bool open_parents = true;
  // Levels [0, writable_levels) are opened for writing.
  uint32_t writable_levels = 0;
  LockPolicy lock_policy = LockPolicy::kByAccess;
};

struct ChainCreateOptions {
  // Without a parent: kFixed or kDynamic. With one: a differencing disk.
  DiskType type = DiskType::kDynamic;
  uint64_t virtual_size = 0;
  uint32_t block_size = 0;
  UniqueId unique_id{};
  // Empty for a base disk. Relative paths are taken against the current
  // folder.
  std::string parent_path;
};

// The most levels a chain has, base included. Every operation takes the
// same limit: opening a deeper chain, and creating a child or re-pointing
// one so that it would make one, fail with kVirtualDiskLimitation
// (the attachment carries every level a chain that opens can have).
constexpr size_t kMaxChainDepth = 256;

class Chain {
 public:
  static Status Open(Env& env, const std::string& path, const ChainOpenOptions& options,
                     std::unique_ptr<Chain>* chain);
  // Creates the child image (see Image::Create) and returns it as level 0,
  // writable, above its parent's chain opened read-only.
  static Status Create(Env& env, const std::string& path, const ChainCreateOptions& options,
                       std::unique_ptr<Chain>* chain);
  // A chain of images the caller loaded itself (child first), for example
  // from descriptors a process inherited. Each level's identifier and size
  // must match what the level above records.
  static Status Assemble(Env& env, std::vector<std::unique_ptr<Image>> levels,
                         LockPolicy lock_policy, bool parents_open, std::unique_ptr<Chain>* chain);

  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  size_t level_count() const { return levels_.size(); }
  Image& level(size_t i) { return *levels_[i]; }
  const Image& level(size_t i) const { return *levels_[i]; }
  LockPolicy lock_policy() const { return lock_policy_; }
  // False when opened without parents (a differencing child then reads
  // zeros where it holds nothing).
  bool parents_open() const { return parents_open_; }
  uint64_t virtual_size() const { return levels_[0]->virtual_size(); }
  // Whether a merge of one of its levels runs on it now (online_merge.h).
  bool merging() const { return merging_.load(); }

  // Where level 0 says its parent is, as POSIX paths in the order they are
  // tried; kInvalidType for a disk without a parent.
  Status ParentCandidates(std::vector<std::string>* paths);
  // The same for the level at index level (kInvalidParameter past the
  // last): where a level of an open chain says its parent is, without
  // opening the level again on its own.
  Status ParentCandidates(size_t level, std::vector<std::string>* paths);

  // Byte ranges within the virtual size; any alignment.
  Status Read(uint64_t offset, void* data, size_t size);
  Status Write(uint64_t offset, const void* data, size_t size);
  // Sector ranges (512 bytes each).
  Status ReadSectors(uint64_t sector, uint64_t count, void* data);
  Status WriteSectors(uint64_t sector, uint64_t count, const void* data);
  // The extent map of [offset, offset + length) (sector multiples within
  // the disk, else kInvalidParameter): consecutive runs in order,
  // covering the range, each as long as it can be (neighbours differ in
  // level or are not contiguous in the file), as Read sees them now.
  Status MapExtents(uint64_t offset, uint64_t length, std::vector<DataExtent>* extents);
  // The first run MapExtents gives for the same range, found without
  // building the list or walking past it: for a server that maps every
  // read and serves it straight from a file when it is one run. An empty
  // range gives an empty run of zeros.
  Status MapFirstExtent(uint64_t offset, uint64_t length, DataExtent* extent);
  // Overwrites [offset, offset + size) where it lies when level 0 is
  // writable and already holds every sector of it in one run: no block is
  // allocated and no bitmap bit or table entry changes, so the write needs
  // no ordering and runs beside reads and other overwrites (the write
  // goes through the level's File). *written says whether it was done;
  // when not (unaligned, not held, read-only) nothing changed and Write
  // does the rest. kInvalidParameter when the range leaves the disk.
  Status OverwritePresent(uint64_t offset, const void* data, size_t size, bool* written);
  // Makes everything written so far durable in every writable level.
  Status Flush();
  // Commits and trims every writable level (child first); the chain stays
  // usable. The destructor does the same, losing errors.
  Status Close();
  // Image::StopWriting / ResumeWriting for every level.
  Status StopWriting();
  void ResumeWriting();

  Status SetUniqueId(const UniqueId& id);
  // Re-points level 0 at the image at parent_path, which must load as an
  // image of the child's size whose identifier the child records
  // (kChildParentIdMismatch otherwise, nothing changed), and
  // whose chain under the child stays within kMaxChainDepth levels
  // (kVirtualDiskLimitation otherwise, nothing changed) and does
  // not pass back through the child: the child itself, or a parent whose
  // ancestors include the child, fails with
  // kDifferencingChainCycleDetected, nothing changed.
  // Rewrites the locators, the Parent Unicode Name and the parent time
  // stamp. Open failures (a missing file) are passed on, and a parent the
  // locators cannot name, kInvalidName (see MakeParentLink).
  Status SetParentPath(const std::string& parent_path);

  // Reads sectors as level `first_level` and the levels below it see them
  // (merge reads the child's view this way). Caller holds no chain lock.
  Status ReadSectorsFromLevel(size_t first_level, uint64_t sector, uint64_t count, void* data);

 private:
  friend class EngineAccess;

  Chain() = default;
  Status ReadLevelLocked(size_t level, uint64_t sector, uint64_t count, uint8_t* out);
  // Hands each run of [sector, sector + count) to take in order, as Read
  // would find it, while take returns true; *stopped says whether it
  // returned false.
  template <typename Take>
  Status WalkExtentsLocked(size_t level, uint64_t sector, uint64_t count, Take& take,
                           bool* stopped);
  Status CheckRange(uint64_t offset, uint64_t size) const;
  Status CheckSectorRange(uint64_t sector, uint64_t count) const;

  Env* env_ = nullptr;
  std::vector<std::unique_ptr<Image>> levels_;
  LockPolicy lock_policy_ = LockPolicy::kByAccess;
  bool parents_open_ = true;
  // Serialises users of the levels' block APIs (merge, compaction) with
  // this chain's own reads and writes.
  std::shared_mutex io_mutex_;
  // Held by the one merge that may run inside the chain at a time.
  std::atomic<bool> merging_{false};
};

// The link a child records for the parent image at parent_real_path (its
// canonical path), given the child's canonical folder. A POSIX path holding
// a backslash gives kInvalidName: the locators use it as their
// separator, so they would name another file (Create and SetParentPath
// then change nothing).
Status MakeParentLink(Image& parent, const std::string& child_real_folder, ParentLink* link);

}  // namespace vhd
