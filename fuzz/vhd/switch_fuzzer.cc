// Feeds arbitrary bytes to the opener as a parent switch record beside a
// child whose header the record's switch may have torn. The input is one
// byte of flags, then a switch record without its closing CRC, which is
// appended (so that the fuzzer gets past it). The flags:
//   0x01, 0x02  the child's header sector 0 (1) and 1 (2) are written from
//               the record's new header, else from its old one
//   0x04        the record's old header is the child's own (so that a torn
//               header is one the record can complete)
//   0x08        the record's header offset is the child's (512)
//   0x10        the record's new header gets a right checksum
//   0x20        the record's new header is the child's own, its parent
//               time stamp (byte 56) and a reserved byte of its second
//               sector (byte 800) changed (a switch the child survives)
// The child (over a parent beside it, both made at start) is then opened
// read-only and for writing, through the image and through a chain, and
// whatever opens is read. Nothing may crash or hang; a record that decodes
// must encode back to the same bytes; a writable open that succeeds leaves
// no record behind, and one that fails leaves the child's bytes alone.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_order.h"
#include "checksum.h"
#include "parent_switch.h"
#include "repair_undo_log.h"
#include "scratch_files.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace {

using namespace vhd;

constexpr size_t kHeaderAt = 512;
constexpr size_t kBodyBytes = kSwitchRecordBytes - 4;

using fuzz_scratch::Folder;
using fuzz_scratch::WriteFile;

std::string Child() { return Folder() + "/child.vhd"; }
std::string Parent() { return Folder() + "/parent.vhd"; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  uint8_t piece[1 << 16];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) bytes.insert(bytes.end(), piece, piece + n);
  fclose(f);
  return bytes;
}

// The child as it was made, once per process.
const std::vector<uint8_t>& ChildTemplate() {
  static const std::vector<uint8_t> bytes = [] {
    ChainCreateOptions base;
    base.virtual_size = 3u << 20;
    base.block_size = 512u << 10;
    std::unique_ptr<Chain> chain;
    if (Chain::Create(vhd_env::DefaultEnv(), Parent(), base, &chain) != kOk) abort();
    chain.reset();
    ChainCreateOptions child;
    child.parent_path = Parent();
    if (Chain::Create(vhd_env::DefaultEnv(), Child(), child, &chain) != kOk) abort();
    const uint8_t data[512] = {7};
    if (chain->Write(4096, data, sizeof data) != kOk || chain->Close() != kOk) abort();
    chain.reset();
    return ReadFile(Child());
  }();
  return bytes;
}

void ReadWhole(Chain& chain) {
  std::vector<uint8_t> buffer(64u << 10);
  for (uint64_t at = 0; at < chain.virtual_size(); at += buffer.size()) {
    const uint64_t n = std::min<uint64_t>(buffer.size(), chain.virtual_size() - at);
    chain.Read(at, buffer.data(), n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t>& child = ChildTemplate();
  if (input_size < 1) return 0;
  const uint8_t flags = input[0];
  std::vector<uint8_t> record(input + 1, input + input_size);
  if (record.size() == kBodyBytes) {
    if (flags & 0x04) std::memcpy(&record[24], &child[kHeaderAt], kDynamicHeaderSize);
    if (flags & 0x08) StoreBE64(&record[16], kHeaderAt);
    uint8_t* header = &record[24 + kDynamicHeaderSize];
    if (flags & 0x20) {
      std::memcpy(header, &child[kHeaderAt], kDynamicHeaderSize);
      header[56] ^= 0x5A;
      header[800] ^= 0x01;
    }
    if (flags & 0x10) StoreBE32(header + 36, VhdChecksum(header, kDynamicHeaderSize, 36));
  }
  const uint32_t crc = Crc32(record.data(), record.size());
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(crc >> shift));

  SwitchRecord decoded;
  const bool valid = DecodeSwitchRecord(record.data(), record.size(), &decoded) == kOk;
  if (valid && EncodeSwitchRecord(decoded) != record) abort();

  std::vector<uint8_t> disk = child;
  if (valid && decoded.header_offset <= disk.size() - kDynamicHeaderSize) {
    for (size_t sector = 0; sector < 2; ++sector) {
      const auto& from = flags & (1u << sector) ? decoded.new_header : decoded.old_header;
      std::memcpy(&disk[decoded.header_offset + sector * 512], from.data() + sector * 512, 512);
    }
  }
  WriteFile(Child(), disk.data(), disk.size());
  const std::string record_path = ParentSwitch::RecordPath(Child());
  WriteFile(record_path, record.data(), record.size());

  std::unique_ptr<Image> image;
  if (Image::Open(vhd_env::DefaultEnv(), Child(), FileAccess::kReadOnly, LockMode::kShared,
                  &image) == kOk) {
    uint8_t sector[512];
    for (uint64_t s = 0; s < image->sector_count(); s += 97) {
      bool present = false;
      uint32_t run = 0;
      if (image->QueryRun(s, 1, &present, &run) == kOk && present) image->ReadPresent(s, 1, sector);
    }
  }
  image.reset();
  std::unique_ptr<Chain> chain;
  if (Chain::Open(vhd_env::DefaultEnv(), Child(), ChainOpenOptions(), &chain) == kOk) {
    ReadWhole(*chain);
  }
  chain.reset();
  const std::vector<uint8_t> before = ReadFile(Child());
  ChainOpenOptions writable;
  writable.writable_levels = 1;
  if (Chain::Open(vhd_env::DefaultEnv(), Child(), writable, &chain) == kOk) {
    if (access(record_path.c_str(), F_OK) == 0) abort();
    ReadWhole(*chain);
    chain.reset();
  } else {
    // Nothing changed, but for a header the record completed before the
    // chain failed further on (its parent, say).
    std::vector<uint8_t> after = ReadFile(Child());
    if (valid && after.size() == before.size() &&
        decoded.header_offset <= after.size() - kDynamicHeaderSize &&
        std::memcmp(&after[decoded.header_offset], decoded.new_header.data(),
                    kDynamicHeaderSize) == 0) {
      std::memcpy(&after[decoded.header_offset], &before[decoded.header_offset],
                  kDynamicHeaderSize);
    }
    if (after != before) abort();
  }
  unlink(record_path.c_str());
  return 0;
}
