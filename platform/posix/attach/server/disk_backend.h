// What the server presents: the served disk (served_disk/) over the files
// the attacher opened, locked and handed over, with its answers as the
// block device's errno values (served_disk::kBlockDevice). What only an
// attachment needs stays here: the levels' descriptors (spliced reads come
// straight from them) and reloading the layout after someone else changed
// it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "served_disk/disk.h"
#include "vhd/chain.h"
#include "vhd/compaction.h"
#include "win32/types.h"

namespace attach {

// Where a read can be served straight from a file (so the reply can be
// spliced from it without a copy through our memory).
struct FileExtent {
  int fd;
  uint64_t offset;
};

// Every call may come from several threads at once; results are 0 or an
// errno value. Offsets and lengths lie within Size() (the caller clamps).
class DiskBackend {
 public:
  // A VHD chain: fds are the levels' files as the attacher opened them (and
  // locked them), the disk's own first; paths their real paths. The disk
  // uses duplicates of them and never takes locks of its own.
  static std::unique_ptr<DiskBackend> OpenVhd(const std::vector<int>& fds,
                                              const std::vector<std::string>& paths, bool read_only,
                                              DWORD* error);
  // A raw image: fd is the file as the attacher opened it (writable unless
  // read_only); the disk does not own it. *error is an errno value.
  static std::unique_ptr<DiskBackend> OpenRaw(int fd, bool read_only, int* error);

  uint64_t Size() const { return disk_->size(); }
  int Read(void* buffer, size_t length, uint64_t offset);
  int Write(const void* buffer, size_t length, uint64_t offset);
  // Everything written before the call is on stable storage when it returns.
  int Flush();
  // Afterwards the range reads back as zeros (write-zeroes), or it may be
  // released where nothing could show through (discard): see
  // served_disk::Disk::Zero and Trim.
  int ZeroRange(uint64_t offset, uint64_t length);
  int Discard(uint64_t offset, uint64_t length);

  // The whole of [offset, offset + length) as one run of one file, when it
  // is stored that way; false sends the caller to Read(). Called with
  // layout_mutex() held shared, for as long as the descriptor is used.
  bool MapForRead(uint64_t offset, size_t length, FileExtent* extent);
  // Held exclusively while a merge's switch drops levels from the chain:
  // the extents MapForRead handed out name the levels' descriptors, which
  // then move or close.
  std::shared_mutex& layout_mutex() { return layout_mutex_; }

  // The chain, for a merge inside it; null for a raw image.
  vhd::Chain* chain();
  // What a merge of the chain tells before and after its switch (the
  // levels' descriptors follow the chain's levels).
  vhd::LayoutGuard* switch_guard() { return &switch_guard_; }
  // The levels' paths as they stand, top first; empty for a raw image.
  std::vector<std::string> level_paths();

  // Re-reads the chain's layout from the files, after someone else changed
  // it (a compaction under a read-only attachment); nothing to do for a raw
  // image. Never called concurrently with any other call.
  int Reload();

 private:
  DiskBackend(std::vector<int> fds, std::vector<std::string> paths, bool read_only,
              std::unique_ptr<served_disk::Disk> disk, vhd::Chain* chain);

  class SwitchGuard final : public vhd::LayoutGuard {
   public:
    explicit SwitchGuard(DiskBackend* backend) : backend_(backend) {}
    vhd::Status BeginLayoutChange() override;
    void EndLayoutChange() override;

   private:
    DiskBackend* const backend_;
    size_t levels_before_ = 0;
  };

  // The attacher's descriptors, level by level (one for a raw image), and
  // the levels' paths (none for a raw image). A merge's switch drops the
  // merged levels from both, under layout_mutex_.
  std::vector<int> fds_;
  std::vector<std::string> paths_;
  const bool read_only_;
  std::unique_ptr<served_disk::Disk> disk_;
  vhd::Chain* chain_ = nullptr;  // disk_'s, for a VHD chain
  std::shared_mutex layout_mutex_;
  SwitchGuard switch_guard_{this};
};

}  // namespace attach
