#include "repair_undo_log.h"

#include <cstring>

#include "byte_order.h"
#include "vhd/footer.h"

namespace vhd {
namespace {

constexpr char kMagic[8] = {'K', 'T', 'V', 'H', 'D', 'U', 'N', 'D'};
constexpr size_t kHeadBytes = 48;
constexpr size_t kRecordHeadBytes = 12;
constexpr size_t kTrailerBytes = 4;

}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> EncodeUndoLog(const UndoLog& log) {
  size_t total = kHeadBytes + kTrailerBytes;
  for (const UndoRecord& r : log.records) total += kRecordHeadBytes + 2 * r.old_bytes.size();
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  StoreBE32(p + 8, kUndoLogVersion);
  StoreBE32(p + 12, static_cast<uint32_t>(log.records.size()));
  StoreBE64(p + 16, log.old_length);
  StoreBE64(p + 24, log.new_length);
  std::memcpy(p + 32, log.disk_id.data(), log.disk_id.size());
  p += kHeadBytes;
  for (const UndoRecord& r : log.records) {
    StoreBE64(p, r.offset);
    StoreBE32(p + 8, static_cast<uint32_t>(r.old_bytes.size()));
    p += kRecordHeadBytes;
    std::memcpy(p, r.old_bytes.data(), r.old_bytes.size());
    p += r.old_bytes.size();
    std::memcpy(p, r.new_bytes.data(), r.new_bytes.size());
    p += r.new_bytes.size();
  }
  StoreBE32(p, Crc32(out.data(), total - kTrailerBytes));
  return out;
}

Status DecodeUndoLog(const uint8_t* bytes, size_t size, UndoLog* log) {
  *log = UndoLog{};
  if (size < kHeadBytes + kTrailerBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
      LoadBE32(bytes + 8) != kUndoLogVersion ||
      LoadBE32(bytes + size - kTrailerBytes) != Crc32(bytes, size - kTrailerBytes)) {
    return kFileCorrupt;
  }
  const uint32_t count = LoadBE32(bytes + 12);
  log->old_length = LoadBE64(bytes + 16);
  log->new_length = LoadBE64(bytes + 24);
  std::memcpy(log->disk_id.data(), bytes + 32, log->disk_id.size());
  const uint8_t* p = bytes + kHeadBytes;
  const uint8_t* end = bytes + size - kTrailerBytes;
  // Each record takes at least its head, so the count cannot ask for more
  // than the file holds.
  if (count > static_cast<size_t>(end - p) / kRecordHeadBytes) return kFileCorrupt;
  log->records.reserve(count);
  uint64_t previous_end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (static_cast<size_t>(end - p) < kRecordHeadBytes) return kFileCorrupt;
    UndoRecord r;
    r.offset = LoadBE64(p);
    const uint32_t length = LoadBE32(p + 8);
    p += kRecordHeadBytes;
    // Whole sectors, but for a record that ends where the file ends.
    if (length == 0 || length > kMaxUndoRecordBytes ||
        (length % kSectorSize != 0 && r.offset + length != log->new_length) ||
        r.offset % kSectorSize != 0 || r.offset < previous_end || r.offset > log->new_length ||
        log->new_length - r.offset < length || static_cast<size_t>(end - p) / 2 < length) {
      return kFileCorrupt;
    }
    r.old_bytes.assign(p, p + length);
    r.new_bytes.assign(p + length, p + 2 * size_t{length});
    p += 2 * size_t{length};
    previous_end = r.offset + length;
    log->records.push_back(std::move(r));
  }
  if (p != end || log->new_length < log->old_length) return kFileCorrupt;
  return kOk;
}

}  // namespace vhd
