// One disk (a chain of VHD levels) as NBD requests see it: byte reads
// through the chain, writes into the top level (the engine allocates
// crash-safely), zeroing that never lets a parent show through, durable
// flushes, and the allocation map. Every call may come from several
// threads at once; the chain orders them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nbd/allocation_map.h"
#include "vhd/chain.h"
#include "vhd/env.h"
#include "vhd/status.h"

namespace nbd {

// Requests are whole sectors: the smallest block size the server offers.
constexpr uint32_t kRequestAlignment = 512;

class ServedDisk {
 public:
  // Opens path and its parents through the engine's opener, which takes
  // the image locks: exclusive on the top level when writable (no other
  // writer, attachment, merge or compaction meanwhile), shared below.
  static vhd::Status Open(vhd::Env& env, const std::string& path, bool writable,
                          std::unique_ptr<ServedDisk>* disk);
  explicit ServedDisk(std::unique_ptr<vhd::Chain> chain);
  // Closes the chain (commits and trims); errors are lost, call Close first.
  ~ServedDisk();
  ServedDisk(const ServedDisk&) = delete;
  ServedDisk& operator=(const ServedDisk&) = delete;

  uint64_t size() const { return chain_->virtual_size(); }
  bool writable() const { return chain_->level(0).writable(); }
  // The top level's block size; 0 for a fixed disk.
  uint32_t block_size() const { return chain_->level(0).block_size(); }
  vhd::Chain& chain() { return *chain_; }

  // Offsets and lengths must be multiples of kRequestAlignment within the
  // disk (vhd::kInvalidParameter otherwise). durable: the data is on
  // stable storage before the call returns.
  vhd::Status Read(uint64_t offset, void* data, size_t length);
  vhd::Status Write(uint64_t offset, const void* data, size_t length, bool durable);
  // Afterwards the range reads as zeros. Nothing is ever released: ranges
  // that already read as zeros stay as they are, the rest is overwritten
  // with zeros, so a differencing level hides its parent's bytes.
  vhd::Status Zero(uint64_t offset, uint64_t length, bool durable);
  vhd::Status Flush();
  vhd::Status Map(uint64_t offset, uint64_t length, bool first_only,
                  std::vector<MappedRange>* ranges);
  // Commits and trims every writable level; the disk stays usable.
  vhd::Status Close();

 private:
  vhd::Status CheckRequest(uint64_t offset, uint64_t length) const;
  vhd::Status ZeroStoredRange(uint64_t offset, uint64_t length);

  std::unique_ptr<vhd::Chain> chain_;
};

}  // namespace nbd
