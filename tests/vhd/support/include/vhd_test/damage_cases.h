// The table of damaged images, shared by the opener's tests (which code a
// damaged file gives) and the check's (which finding it gives): each case
// changes a good image's bytes in one way. Checksums are fixed up after a
// field is changed, so that the check the field feeds is the one that
// fails.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vhd/status.h"

namespace vhd_test {

using Bytes = std::vector<uint8_t>;

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  // What Image::Open gives.
  vhd::Status open_status;
  // What CheckDisk reports: the kinds of its error findings, in order
  // (empty: none), and whether the first one is repairable.
  std::vector<const char*> check_errors;
  bool repairable = false;
};

// Cases for an 8 MiB dynamic disk with blocks 0 and 2 allocated, in that
// order: block 0 at sector 4, block 2 at sector 4101.
std::vector<Damage> DynamicDiskDamage();
// Cases for a differencing child of it with one block; its locators
// follow the table.
std::vector<Damage> DifferencingDiskDamage();

// Where the tail footer starts.
size_t Tail(const Bytes& b);
void FixFooters(Bytes& b);
void FixHeader(Bytes& b);
// A footer field changed in both copies.
void SetFooter32(Bytes& b, size_t field, uint32_t v);
void SetFooter64(Bytes& b, size_t field, uint64_t v);
void SetHeader32(Bytes& b, size_t field, uint32_t v);
void SetHeader64(Bytes& b, size_t field, uint64_t v);
void SetEntry(Bytes& b, uint32_t block, uint32_t sector);

}  // namespace vhd_test
