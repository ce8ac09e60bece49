// A served disk stored as a chain of VHD levels: reads through the chain,
// writes into the top level (the engine allocates crash-safely), zeroing
// that never lets a parent show through, durable flushes, and the
// allocation map. The chain orders concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "served_disk/disk.h"
#include "vhd/chain.h"
#include "vhd/env.h"
#include "vhd/status.h"

namespace served_disk {

class ChainDisk final : public Disk {
 public:
  // Opens path and its parents through the engine's opener, which takes
  // the image locks: exclusive on the top level when writable (no other
  // writer, attachment, merge or compaction meanwhile), shared below.
  static vhd::Status Open(vhd::Env& env, const std::string& path, bool writable, const Peer& peer,
                          std::unique_ptr<ChainDisk>* disk);
  ChainDisk(std::unique_ptr<vhd::Chain> chain, const Peer& peer);
  // Closes the chain (commits and trims); errors are lost, call Close first.
  ~ChainDisk() override;

  uint64_t size() const override { return chain_->virtual_size(); }
  bool writable() const override { return chain_->level(0).writable(); }
  // The top level's block size; 0 for a fixed disk.
  uint32_t block_size() const { return chain_->level(0).block_size(); }
  vhd::Chain& chain() { return *chain_; }

  // The run's level is the chain's; a range no level stores is no run of
  // a file (Read gives its zeros as fast).
  bool MapFirstRun(uint64_t offset, size_t length, FileRun* run) override;
  // Commits and trims every writable level; the disk stays usable.
  vhd::Status Close();

 private:
  vhd::Status ReadStored(uint64_t offset, void* data, size_t length) override;
  vhd::Status WriteStored(uint64_t offset, const void* data, size_t length) override;
  // Nothing is ever released: ranges no level stores are left alone, the
  // rest is overwritten with zeros, so a differencing level hides its
  // parent's bytes and a dynamic disk allocates no block for zeros.
  vhd::Status ZeroStored(uint64_t offset, uint64_t length) override;
  vhd::Status FlushStored() override;
  vhd::Status MapStored(uint64_t offset, uint64_t length, bool first_only,
                        std::vector<MappedRange>* ranges) override;

  std::unique_ptr<vhd::Chain> chain_;
};

}  // namespace served_disk
