#include "attach/partition_table.h"

#include <string.h>

#include <algorithm>

namespace attach {

namespace {

constexpr uint64_t kSector = 512;
// An extended partition shows as a two-sector stub, as Linux shows it, so
// that tools that look at its start find the first EBR there.
constexpr uint64_t kExtendedStubSectors = 2;
constexpr int kMaxLogical = 128;
constexpr uint32_t kMaxGptEntries = 256;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The four slots of a boot record, as (type, first sector, sector count).
struct MbrSlot {
  uint8_t type;
  uint64_t first;
  uint64_t count;
};

bool ReadBootRecord(const SectorReader& read, uint64_t sector, MbrSlot slots[4]) {
  uint8_t record[kSector];
  if (!read(sector * kSector, kSector, record)) return false;
  if (record[510] != 0x55 || record[511] != 0xAA) return false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = record + 446 + 16 * i;
    slots[i] = MbrSlot{e[4], Le32(e + 8), Le32(e + 12)};
  }
  return true;
}

void AddIfFits(std::vector<PartitionExtent>* out, int number, uint64_t first, uint64_t count,
               uint64_t disk_sectors) {
  if (count == 0 || first == 0 || first >= disk_sectors || count > disk_sectors - first) return;
  out->push_back(PartitionExtent{number, first * kSector, count * kSector});
}

// Logical partitions: a chain of EBRs, each holding one partition (relative
// to that EBR) and a link to the next EBR (relative to the extended start).
void ReadLogical(const SectorReader& read, uint64_t extended_first, uint64_t disk_sectors,
                 std::vector<PartitionExtent>* out) {
  uint64_t ebr = extended_first;
  for (int number = 5; number < 5 + kMaxLogical; ++number) {
    MbrSlot slots[4];
    if (ebr >= disk_sectors || !ReadBootRecord(read, ebr, slots)) return;
    if (slots[0].type != 0)
      AddIfFits(out, number, ebr + slots[0].first, slots[0].count, disk_sectors);
    if (!IsExtended(slots[1].type) || slots[1].first == 0) return;
    uint64_t next = extended_first + slots[1].first;
    if (next <= ebr) return;  // a loop in the chain
    ebr = next;
  }
}

std::vector<PartitionExtent> ReadGpt(const SectorReader& read, uint64_t disk_sectors) {
  std::vector<PartitionExtent> out;
  uint8_t header[kSector];
  if (!read(kSector, kSector, header) || memcmp(header, "EFI PART", 8) != 0) return out;
  uint64_t entries_lba = Le64(header + 72);
  uint32_t count = Le32(header + 80);
  uint32_t entry_size = Le32(header + 84);
  if (entry_size < 128 || entry_size > 4096 || entry_size % 8 != 0) return out;
  if (count > kMaxGptEntries) count = kMaxGptEntries;
  std::vector<uint8_t> entry(entry_size);
  static const uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset = entries_lba * kSector + uint64_t(i) * entry_size;
    if (entries_lba >= disk_sectors || !read(offset, entry_size, entry.data())) break;
    if (memcmp(entry.data(), kUnused, 16) == 0) continue;
    uint64_t first = Le64(&entry[32]);
    uint64_t last = Le64(&entry[40]);
    if (last < first) continue;
    AddIfFits(&out, static_cast<int>(i + 1), first, last - first + 1, disk_sectors);
  }
  return out;
}

}  // namespace

std::vector<PartitionExtent> ReadPartitionTable(const SectorReader& read, uint64_t disk_size) {
  std::vector<PartitionExtent> out;
  const uint64_t disk_sectors = disk_size / kSector;
  MbrSlot slots[4];
  if (disk_sectors < 2 || !ReadBootRecord(read, 0, slots)) return out;
  for (const MbrSlot& slot : slots) {
    if (slot.type == 0xEE) return ReadGpt(read, disk_sectors);
  }
  for (int i = 0; i < 4; ++i) {
    if (slots[i].type == 0) continue;
    if (IsExtended(slots[i].type)) {
      AddIfFits(&out, i + 1, slots[i].first, std::min(slots[i].count, kExtendedStubSectors),
                disk_sectors);
      ReadLogical(read, slots[i].first, disk_sectors, &out);
    } else {
      AddIfFits(&out, i + 1, slots[i].first, slots[i].count, disk_sectors);
    }
  }
  return out;
}

}  // namespace attach
