// What a served disk does, whichever server hands it to its peer: the
// attachment server (FUSE, under a loop device) and the nbdkit plugin both
// read, write, zero, trim, flush and map through this one class, so a fix
// here reaches both. A disk is stored as a VHD chain (chain_disk.h) or as a
// plain file of its bytes (raw_file_disk.h).
//
// The two servers differ only where their peers differ, and each difference
// is a named choice in Peer below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vhd/status.h"
#include "vhd/status_errno.h"

namespace served_disk {

// What the server's peer expects of the disk's answers.
struct Peer {
  // The errno a failure becomes (vhd/status_errno.h).
  vhd::ErrnoChoices errnos;
  // Offsets and lengths of requests are multiples of this; others are
  // refused with vhd::kInvalidParameter. 1: any byte range.
  uint32_t request_alignment;
};

// The attached block device: the kernel's FUSE requests come in any byte
// range (the loop device sends whole sectors, a reader of the FUSE file
// anything), and a refused write is EROFS.
inline constexpr Peer kBlockDevice{vhd::kBlockDeviceErrnos, 1};

// NBD clients: whole sectors, the smallest block size the plugin offers;
// a refused write is EPERM, the protocol's error for it.
inline constexpr Peer kNbdClient{vhd::kNbdErrnos, 512};

// The errno the peer gets for status (0 for vhd::kOk).
inline int ErrnoFor(const Peer& peer, vhd::Status status) {
  return vhd::ErrnoFromStatus(status, peer.errnos);
}

struct MappedRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  // False: nothing stores these bytes, so they read as zeros.
  bool stored = false;
};

// Where a range lies as one run of one file: the chain's level (0 for a
// plain file) and the offset in that file.
struct FileRun {
  size_t level = 0;
  uint64_t offset = 0;
};

// Every call may come from several threads at once. Offsets and lengths
// must lie within the disk and be multiples of the peer's alignment
// (vhd::kInvalidParameter otherwise); a disk opened read-only refuses
// writes, zeroing and trims with vhd::kWriteProtect. durable: the data is
// on stable storage before the call returns.
class Disk {
 public:
  virtual ~Disk() = default;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  virtual uint64_t size() const = 0;
  virtual bool writable() const = 0;
  const Peer& peer() const { return peer_; }

  vhd::Status Read(uint64_t offset, void* data, size_t length);
  vhd::Status Write(uint64_t offset, const void* data, size_t length, bool durable);
  // Afterwards the range reads as zeros. Ranges that read as zeros already
  // stay as they are (zeroing never allocates space for them).
  vhd::Status Zero(uint64_t offset, uint64_t length, bool durable);
  // A discard. It reads back as zeros too: a chain never releases a block,
  // since in a differencing disk the parent's bytes would show through it
  // again, so a trim is a Zero.
  vhd::Status Trim(uint64_t offset, uint64_t length, bool durable);
  // Everything written before is on stable storage; nothing to do for a
  // read-only disk.
  vhd::Status Flush();
  // Ranges covering [offset, offset + length) in order, adjacent ranges of
  // the same kind merged (the range must be whole sectors). With
  // first_only, just the range that starts at offset.
  vhd::Status Map(uint64_t offset, uint64_t length, bool first_only,
                  std::vector<MappedRange>* ranges);
  // True when the whole of [offset, offset + length) is stored as one run
  // of one file, so a server may send it straight from that file; false
  // sends it to Read.
  virtual bool MapFirstRun(uint64_t offset, size_t length, FileRun* run) = 0;

 protected:
  explicit Disk(const Peer& peer) : peer_(peer) {}

  // The checked requests, as each kind of storage does them.
  virtual vhd::Status ReadStored(uint64_t offset, void* data, size_t length) = 0;
  virtual vhd::Status WriteStored(uint64_t offset, const void* data, size_t length) = 0;
  virtual vhd::Status ZeroStored(uint64_t offset, uint64_t length) = 0;
  virtual vhd::Status FlushStored() = 0;
  virtual vhd::Status MapStored(uint64_t offset, uint64_t length, bool first_only,
                                std::vector<MappedRange>* ranges) = 0;

  // Zeroing for storage that can only read and write: pieces that read as
  // zeros are left alone, the rest is overwritten with zeros. Pieces end on
  // 1 MiB boundaries of the disk, so they never straddle a block needlessly.
  vhd::Status ZeroByWriting(uint64_t offset, uint64_t length);

 private:
  vhd::Status CheckRequest(uint64_t offset, uint64_t length) const;
  vhd::Status CheckChange(uint64_t offset, uint64_t length) const;

  const Peer peer_;
};

}  // namespace served_disk
