// A served disk stored as one plain file holding its bytes as they are.
#pragma once

#include <cstdint>

#include "served_disk/disk.h"

namespace served_disk {

class RawFileDisk final : public Disk {
 public:
  // fd is the file, open for writing when writable; the disk does not own
  // it. size is what the disk shows of it, from offset 0.
  RawFileDisk(int fd, uint64_t size, bool writable, const Peer& peer);

  uint64_t size() const override { return size_; }
  bool writable() const override { return writable_; }
  // Always one run: the file itself (level 0).
  bool MapFirstRun(uint64_t offset, size_t length, FileRun* run) override;

 private:
  vhd::Status ReadStored(uint64_t offset, void* data, size_t length) override;
  vhd::Status WriteStored(uint64_t offset, const void* data, size_t length) override;
  // With no parent to show through, the file's blocks are released (a hole
  // reads as zeros); where the file system cannot, zeros are written.
  vhd::Status ZeroStored(uint64_t offset, uint64_t length) override;
  vhd::Status FlushStored() override;
  // All of it is stored: holes of the file are not looked for.
  vhd::Status MapStored(uint64_t offset, uint64_t length, bool first_only,
                        std::vector<MappedRange>* ranges) override;

  const int fd_;
  const uint64_t size_;
  const bool writable_;
};

}  // namespace served_disk
