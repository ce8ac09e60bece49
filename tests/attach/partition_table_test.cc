// Reading MBR and GPT partition tables into the extents the loop device gets.
#include "attach/partition_table.h"

#include <string.h>

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace attach {

bool operator==(const PartitionExtent& a, const PartitionExtent& b) {
  return a.number == b.number && a.start == b.start && a.length == b.length;
}

void PrintTo(const PartitionExtent& p, std::ostream* os) {
  *os << "p" << p.number << "@" << p.start << "+" << p.length;
}

}  // namespace attach

namespace {

using attach::PartitionExtent;
using attach::ReadPartitionTable;

constexpr uint64_t kSector = 512;

class Disk {
 public:
  explicit Disk(uint64_t sectors) : bytes_(sectors * kSector, 0) {}

  attach::SectorReader Reader() const {
    return [this](uint64_t offset, size_t length, void* buffer) {
      if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
      memcpy(buffer, bytes_.data() + offset, length);
      return true;
    };
  }
  uint64_t size() const { return bytes_.size(); }

  void Put32(uint64_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void Put64(uint64_t offset, uint64_t v) {
    Put32(offset, static_cast<uint32_t>(v));
    Put32(offset + 4, static_cast<uint32_t>(v >> 32));
  }
  // Slot i (0-3) of the boot record at sector.
  void BootSlot(uint64_t sector, int i, uint8_t type, uint32_t first, uint32_t count) {
    uint64_t e = sector * kSector + 446 + 16 * i;
    bytes_[e + 4] = type;
    Put32(e + 8, first);
    Put32(e + 12, count);
    bytes_[sector * kSector + 510] = 0x55;
    bytes_[sector * kSector + 511] = 0xAA;
  }
  void GptHeader(uint64_t entries_lba, uint32_t count, uint32_t entry_size) {
    memcpy(&bytes_[kSector], "EFI PART", 8);
    Put64(kSector + 72, entries_lba);
    Put32(kSector + 80, count);
    Put32(kSector + 84, entry_size);
  }
  void GptEntry(uint64_t entries_lba, uint32_t entry_size, uint32_t i, uint64_t first,
                uint64_t last) {
    uint64_t e = entries_lba * kSector + uint64_t(i) * entry_size;
    bytes_[e] = 0xAF;  // any non-zero type
    Put64(e + 32, first);
    Put64(e + 40, last);
  }
  void Corrupt(uint64_t offset) { bytes_[offset] ^= 0xFF; }

 private:
  std::vector<uint8_t> bytes_;
};

PartitionExtent Part(int number, uint64_t first, uint64_t count) {
  return PartitionExtent{number, first * kSector, count * kSector};
}

TEST(PartitionTableTest, MbrPrimariesKeepTheirSlotNumbers) {
  Disk disk(100000);
  disk.BootSlot(0, 0, 0x83, 2048, 1000);
  disk.BootSlot(0, 2, 0x07, 4096, 5000);  // slot 2 (partition 3), slot 1 empty
  EXPECT_EQ(ReadPartitionTable(disk.Reader(), disk.size()),
            (std::vector<PartitionExtent>{Part(1, 2048, 1000), Part(3, 4096, 5000)}));
}

TEST(PartitionTableTest, LogicalPartitionsFollowTheEbrChainFromFive) {
  Disk disk(100000);
  disk.BootSlot(0, 0, 0x83, 2048, 1000);
  disk.BootSlot(0, 1, 0x05, 10000, 50000);
  // First EBR at 10000: a partition 63 sectors in, then a link to the next
  // EBR, 20000 sectors into the extended partition.
  disk.BootSlot(10000, 0, 0x83, 63, 5000);
  disk.BootSlot(10000, 1, 0x05, 20000, 8000);
  disk.BootSlot(30000, 0, 0x83, 63, 7000);
  EXPECT_EQ(ReadPartitionTable(disk.Reader(), disk.size()),
            (std::vector<PartitionExtent>{Part(1, 2048, 1000), Part(2, 10000, 2),
                                          Part(5, 10063, 5000), Part(6, 30063, 7000)}));
}

TEST(PartitionTableTest, EbrChainThatPointsBackwardsStops) {
  Disk disk(100000);
  disk.BootSlot(0, 0, 0x05, 10000, 50000);
  disk.BootSlot(10000, 0, 0x83, 63, 5000);
  disk.BootSlot(10000, 1, 0x05, 0x7FFFFFFF, 8000);  // beyond the disk
  EXPECT_EQ(ReadPartitionTable(disk.Reader(), disk.size()),
            (std::vector<PartitionExtent>{Part(1, 10000, 2), Part(5, 10063, 5000)}));
}

TEST(PartitionTableTest, GptBehindAProtectiveMbr) {
  Disk disk(100000);
  disk.BootSlot(0, 0, 0xEE, 1, 99999);
  disk.GptHeader(2, 128, 128);
  disk.GptEntry(2, 128, 0, 2048, 22527);
  disk.GptEntry(2, 128, 3, 24576, 65535);  // entries 2 and 3 unused
  EXPECT_EQ(ReadPartitionTable(disk.Reader(), disk.size()),
            (std::vector<PartitionExtent>{Part(1, 2048, 20480), Part(4, 24576, 40960)}));
}

TEST(PartitionTableTest, EntriesThatDoNotFitTheDiskAreDropped) {
  Disk disk(10000);
  disk.BootSlot(0, 0, 0x83, 2048, 1000);
  disk.BootSlot(0, 1, 0x83, 9000, 2000);  // runs past the end
  disk.BootSlot(0, 2, 0x83, 20000, 100);  // starts past the end
  disk.BootSlot(0, 3, 0x83, 5000, 0);     // empty
  EXPECT_EQ(ReadPartitionTable(disk.Reader(), disk.size()),
            (std::vector<PartitionExtent>{Part(1, 2048, 1000)}));
}

TEST(PartitionTableTest, NoTableMeansNoPartitions) {
  struct Case {
    const char* name;
    void (*prepare)(Disk*);
  } cases[] = {
      {"blank disk", [](Disk*) {}},
      {"bad boot signature",
       [](Disk* d) {
         d->BootSlot(0, 0, 0x83, 2048, 1000);
         d->Corrupt(510);
       }},
      {"protective MBR without a GPT header", [](Disk* d) { d->BootSlot(0, 0, 0xEE, 1, 9999); }},
      {"GPT with an absurd entry size",
       [](Disk* d) {
         d->BootSlot(0, 0, 0xEE, 1, 9999);
         d->GptHeader(2, 128, 100);
         d->GptEntry(2, 100, 0, 2048, 4095);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(10000);
    c.prepare(&disk);
    EXPECT_TRUE(ReadPartitionTable(disk.Reader(), disk.size()).empty());
  }
}

}  // namespace
