#include "dynamic_header_codec.h"

#include <cstring>

#include "byte_order.h"
#include "checksum.h"
#include "parent_locator_codec.h"

namespace vhd {

namespace {

constexpr char kCookie[8] = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};
constexpr size_t kChecksumOffset = 36;
constexpr size_t kParentNameOffset = 64;
constexpr size_t kLocatorsOffset = 576;
constexpr size_t kReserved2Offset = 768;

}  // namespace

void EncodeDynamicHeader(const DynamicHeader& h, uint8_t* out) {
  std::memset(out, 0, kDynamicHeaderSize);
  std::memcpy(out, kCookie, sizeof kCookie);
  StoreBE64(out + 8, h.data_offset);
  StoreBE64(out + 16, h.table_offset);
  StoreBE32(out + 24, h.header_version);
  StoreBE32(out + 28, h.max_table_entries);
  StoreBE32(out + 32, h.block_size);
  std::memcpy(out + 40, h.parent_unique_id.data(), h.parent_unique_id.size());
  StoreBE32(out + 56, h.parent_timestamp);
  StoreBE32(out + 60, h.reserved1);
  size_t units = h.parent_unicode_name.size();
  if (units > kParentNameUnits) units = kParentNameUnits;
  for (size_t i = 0; i < units; ++i) {
    StoreBE16(out + kParentNameOffset + 2 * i, h.parent_unicode_name[i]);
  }
  for (size_t i = 0; i < kParentLocatorCount; ++i) {
    EncodeParentLocator(h.parent_locators[i], out + kLocatorsOffset + kParentLocatorSize * i);
  }
  std::memcpy(out + kReserved2Offset, h.reserved2.data(), h.reserved2.size());
  StoreBE32(out + kChecksumOffset, VhdChecksum(out, kDynamicHeaderSize, kChecksumOffset));
}

Status DecodeDynamicHeader(const uint8_t* in, DynamicHeader* h) {
  if (std::memcmp(in, kCookie, sizeof kCookie) != 0) return kSparseHeaderCorrupt;
  if (LoadBE32(in + kChecksumOffset) != VhdChecksum(in, kDynamicHeaderSize, kChecksumOffset)) {
    return kSparseHeaderChecksumMismatch;
  }
  h->data_offset = LoadBE64(in + 8);
  h->table_offset = LoadBE64(in + 16);
  h->header_version = LoadBE32(in + 24);
  h->max_table_entries = LoadBE32(in + 28);
  h->block_size = LoadBE32(in + 32);
  std::memcpy(h->parent_unique_id.data(), in + 40, h->parent_unique_id.size());
  h->parent_timestamp = LoadBE32(in + 56);
  h->reserved1 = LoadBE32(in + 60);
  h->parent_unicode_name.clear();
  for (size_t i = 0; i < kParentNameUnits; ++i) {
    char16_t c = LoadBE16(in + kParentNameOffset + 2 * i);
    if (c == 0) break;
    h->parent_unicode_name.push_back(c);
  }
  for (size_t i = 0; i < kParentLocatorCount; ++i) {
    h->parent_locators[i] = DecodeParentLocator(in + kLocatorsOffset + kParentLocatorSize * i);
  }
  std::memcpy(h->reserved2.data(), in + kReserved2Offset, h->reserved2.size());

  if ((h->header_version >> 16) != 1) return kSparseHeaderUnsupportedVersion;
  // The format text says 0xFFFFFFFF; every current writer fills all 64 bits.
  if (h->data_offset != ~uint64_t{0} && h->data_offset != 0xFFFFFFFFu) {
    return kSparseHeaderCorrupt;
  }
  uint32_t bs = h->block_size;
  if (bs < kMinBlockSize || bs > kMaxBlockSize || (bs & (bs - 1)) != 0) {
    return kInvalidBlockSize;
  }
  return kOk;
}

}  // namespace vhd
