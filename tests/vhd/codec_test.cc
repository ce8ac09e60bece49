// The pure codecs against bytes written out by hand from the format's
// layout tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "block_table.h"
#include "dynamic_header_codec.h"
#include "footer_codec.h"
#include "parent_locator_codec.h"
#include "path_text.h"
#include "sector_bitmap.h"
#include "vhd/dynamic_header.h"
#include "vhd/footer.h"
#include "vhd/parent_locator.h"

namespace vhd {
namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, uint32_t(v >> 32));
  Put32(b, at + 4, uint32_t(v));
}
// Ones' complement of the byte sum, the checksum field counted as zero.
void FixChecksum(std::vector<uint8_t>& b, size_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i < field || i >= field + 4) sum += b[i];
  }
  Put32(b, field, ~sum);
}

// A dynamic disk of 100 MiB as a writer would lay it out.
std::vector<uint8_t> HandMadeFooter() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data(), "conectix", 8);
  Put32(b, 8, 2);
  Put32(b, 12, 0x00010000);
  Put64(b, 16, 512);
  Put32(b, 24, 0x2A3B4C5D);
  std::memcpy(b.data() + 28, "win ", 4);
  Put32(b, 32, 0x000A0000);
  std::memcpy(b.data() + 36, "Wi2k", 4);
  Put64(b, 40, 104857600);
  Put64(b, 48, 104857600);
  b[56] = 0x03;
  b[57] = 0xEB;
  b[58] = 12;
  b[59] = 17;  // 1003/12/17
  Put32(b, 60, 3);
  for (int i = 0; i < 16; ++i) b[68 + i] = uint8_t(0xA0 + i);
  FixChecksum(b, 64);
  return b;
}

TEST(FooterCodec, DecodesEveryField) {
  std::vector<uint8_t> raw = HandMadeFooter();
  Footer f;
  ASSERT_EQ(DecodeFooter(raw.data(), &f), kOk);
  EXPECT_EQ(f.features, 2u);
  EXPECT_EQ(f.data_offset, 512u);
  EXPECT_EQ(f.timestamp, 0x2A3B4C5Du);
  EXPECT_EQ(f.creator_application, FourCC("win "));
  EXPECT_EQ(f.creator_version, 0x000A0000u);
  EXPECT_EQ(f.creator_host_os, FourCC("Wi2k"));
  EXPECT_EQ(f.current_size, 104857600u);
  EXPECT_EQ(f.geometry.cylinders, 1003);
  EXPECT_EQ(f.geometry.heads, 12);
  EXPECT_EQ(f.geometry.sectors_per_track, 17);
  EXPECT_EQ(f.disk_type, DiskType::kDynamic);
  EXPECT_EQ(f.unique_id[0], 0xA0);
  EXPECT_EQ(f.unique_id[15], 0xAF);
}

TEST(FooterCodec, EncodesTheSameBytes) {
  std::vector<uint8_t> raw = HandMadeFooter();
  raw[85] = 0x01;  // a reserved byte another writer used survives a rewrite
  FixChecksum(raw, 64);
  Footer f;
  ASSERT_EQ(DecodeFooter(raw.data(), &f), kOk);
  std::vector<uint8_t> again(512);
  EncodeFooter(f, again.data());
  EXPECT_EQ(again, raw);
}

TEST(FooterCodec, EachDamageHasItsCode) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    bool fix_checksum;
    Status expected;
  } cases[] = {
      {"cookie", [](std::vector<uint8_t>& b) { b[0] = 'C'; }, true, vhd::kDriveFooterMissing},
      {"checksum", [](std::vector<uint8_t>& b) { b[100] ^= 1; }, false,
       vhd::kDriveFooterChecksumMismatch},
      {"version 2.0", [](std::vector<uint8_t>& b) { Put32(b, 12, 0x00020000); }, true,
       vhd::kFormatUnsupportedVersion},
      {"type 5", [](std::vector<uint8_t>& b) { Put32(b, 60, 5); }, true, vhd::kFormatUnknown},
      {"type 0", [](std::vector<uint8_t>& b) { Put32(b, 60, 0); }, true, vhd::kFormatUnknown},
      {"dynamic data offset 0", [](std::vector<uint8_t>& b) { Put64(b, 16, 0); }, true,
       vhd::kDriveFooterCorrupt},
      {"dynamic data offset unaligned", [](std::vector<uint8_t>& b) { Put64(b, 16, 700); }, true,
       vhd::kDriveFooterCorrupt},
      {"fixed with a data offset", [](std::vector<uint8_t>& b) { Put32(b, 60, 2); }, true,
       vhd::kDriveFooterCorrupt},
      {"size zero", [](std::vector<uint8_t>& b) { Put64(b, 48, 0); }, true, vhd::kInvalidSize},
      {"size unaligned", [](std::vector<uint8_t>& b) { Put64(b, 48, 1000); }, true,
       vhd::kInvalidSize},
      {"size 2^50", [](std::vector<uint8_t>& b) { Put64(b, 48, 1ull << 50); }, true,
       vhd::kInvalidSize},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raw = HandMadeFooter();
    c.damage(raw);
    if (c.fix_checksum) FixChecksum(raw, 64);
    Footer f;
    EXPECT_EQ(DecodeFooter(raw.data(), &f), c.expected) << c.what;
  }
}

TEST(FooterCodec, FixedDiskAcceptsBothAllOnesForms) {
  for (uint64_t offset : {~uint64_t{0}, uint64_t{0xFFFFFFFF}}) {
    std::vector<uint8_t> raw = HandMadeFooter();
    Put32(raw, 60, 2);
    Put64(raw, 16, offset);
    FixChecksum(raw, 64);
    Footer f;
    EXPECT_EQ(DecodeFooter(raw.data(), &f), kOk) << std::hex << offset;
  }
}

TEST(Geometry, FollowsTheRoundingDownAlgorithm) {
  struct Case {
    uint64_t bytes;
    uint16_t c;
    uint8_t h, s;
  } cases[] = {
      {3ull << 20, 90, 4, 17},         {100ull << 20, 1003, 12, 17}, {1ull << 30, 2080, 16, 63},
      {127ull << 30, 65278, 16, 255},  // above 65535*16*63 sectors: 255 per track
      {2040ull << 30, 65535, 16, 255},
  };
  for (const Case& c : cases) {
    Geometry g = GeometryForSectors(c.bytes / 512);
    EXPECT_EQ(g.cylinders, c.c) << c.bytes;
    EXPECT_EQ(g.heads, c.h) << c.bytes;
    EXPECT_EQ(g.sectors_per_track, c.s) << c.bytes;
  }
}

std::vector<uint8_t> HandMadeHeader() {
  std::vector<uint8_t> b(1024, 0);
  std::memcpy(b.data(), "cxsparse", 8);
  Put64(b, 8, ~uint64_t{0});
  Put64(b, 16, 1536);
  Put32(b, 24, 0x00010000);
  Put32(b, 28, 51);
  Put32(b, 32, 0x00200000);
  for (int i = 0; i < 16; ++i) b[40 + i] = uint8_t(i);
  Put32(b, 56, 777);
  b[64] = 0x00;
  b[65] = 'p';
  b[66] = 0x00;
  b[67] = '.';
  b[68] = 0x04;
  b[69] = 0x10;  // "p.А"
  Put32(b, 576, 0x57327275);
  Put32(b, 580, 1);
  Put32(b, 584, 20);
  Put64(b, 592, 2048);
  FixChecksum(b, 36);
  return b;
}

TEST(DynamicHeaderCodec, DecodesEveryField) {
  std::vector<uint8_t> raw = HandMadeHeader();
  DynamicHeader h;
  ASSERT_EQ(DecodeDynamicHeader(raw.data(), &h), kOk);
  EXPECT_EQ(h.table_offset, 1536u);
  EXPECT_EQ(h.max_table_entries, 51u);
  EXPECT_EQ(h.block_size, 2u << 20);
  EXPECT_EQ(h.parent_unique_id[15], 15);
  EXPECT_EQ(h.parent_timestamp, 777u);
  EXPECT_EQ(h.parent_unicode_name, u"p.\u0410");
  EXPECT_EQ(h.parent_locators[0].platform_code, kLocatorWindowsRelative);
  EXPECT_EQ(h.parent_locators[0].data_space, 1u);
  EXPECT_EQ(h.parent_locators[0].data_length, 20u);
  EXPECT_EQ(h.parent_locators[0].data_offset, 2048u);
  EXPECT_EQ(h.parent_locators[1].platform_code, kLocatorNone);

  std::vector<uint8_t> again(1024);
  EncodeDynamicHeader(h, again.data());
  EXPECT_EQ(again, raw);
}

TEST(DynamicHeaderCodec, EachDamageHasItsCode) {
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool fix_checksum;
    Status expected;
  } cases[] = {
      {"cookie", 0, 0x43787370, true, vhd::kSparseHeaderCorrupt},
      {"checksum", 200, 1, false, vhd::kSparseHeaderChecksumMismatch},
      {"version", 24, 0x00020000, true, vhd::kSparseHeaderUnsupportedVersion},
      {"data offset", 12, 0, true, vhd::kSparseHeaderCorrupt},
      {"block size 0", 32, 0, true, vhd::kInvalidBlockSize},
      {"block size 1000", 32, 1000, true, vhd::kInvalidBlockSize},
      {"block size 3 MiB", 32, 3u << 20, true, vhd::kInvalidBlockSize},
      {"block size 256", 32, 256, true, vhd::kInvalidBlockSize},
      {"block size 512 MiB", 32, 512u << 20, true, vhd::kInvalidBlockSize},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raw = HandMadeHeader();
    Put32(raw, c.at, c.value);
    if (c.fix_checksum) FixChecksum(raw, 36);
    DynamicHeader h;
    EXPECT_EQ(DecodeDynamicHeader(raw.data(), &h), c.expected) << c.what;
  }
}

TEST(ParentLocatorCodec, DataSpaceUnitsFollowTheReadersRule) {
  struct Case {
    uint32_t space, length;
    Status status;
    uint64_t bytes;
  } cases[] = {
      {1, 20, kOk, 512},        // sectors
      {2, 600, kOk, 1024},      // sectors
      {512, 20, kOk, 512},      // bytes
      {1024, 1000, kOk, 1024},  // bytes
      {700, 20, vhd::kSparseHeaderCorrupt, 0},
      {1, 600, vhd::kSparseHeaderCorrupt, 0},  // data longer than its space
  };
  for (const Case& c : cases) {
    ParentLocator l;
    l.platform_code = kLocatorWindowsAbsolute;
    l.data_space = c.space;
    l.data_length = c.length;
    uint64_t bytes = 0;
    EXPECT_EQ(LocatorReservedBytes(l, &bytes), c.status) << c.space << "/" << c.length;
    if (c.status == kOk) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(ParentLocatorCodec, TextIsLittleEndianUtf16WithoutTerminator) {
  EXPECT_EQ(EncodeLocatorText(u".\\\u0410"), std::string(".\0\\\0\x10\x04", 6));
  std::u16string text;
  ASSERT_EQ(DecodeLocatorText(std::string("a\0\\\0", 4), &text), kOk);
  EXPECT_EQ(text, u"a\\");
  EXPECT_EQ(DecodeLocatorText(std::string("a\0b", 3), &text), vhd::kSparseHeaderCorrupt);
  EXPECT_EQ(DecodeLocatorText(std::string("\x00\xD8\x41\x00", 4), &text),
            vhd::kSparseHeaderCorrupt);  // lone high surrogate
}

TEST(BlockTableCodec, EntriesAreBigEndianSectorNumbers) {
  const uint8_t raw[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x10, 0x05};
  std::vector<uint32_t> entries;
  DecodeBlockTable(raw, 3, &entries);
  EXPECT_EQ(entries, (std::vector<uint32_t>{kUnallocatedBlock, 4, 0x1005}));
  uint8_t out[12];
  EncodeBlockEntries(entries, 0, 3, out);
  EXPECT_EQ(std::memcmp(out, raw, sizeof raw), 0);
  EXPECT_EQ(BlockTableBytes(51), 512u);
  EXPECT_EQ(BlockTableBytes(129), 1024u);
}

// entries, with `before` unallocated ones ahead of them: past the groups
// of unallocated entries that opening passes over at once.
std::vector<uint32_t> AfterUnallocated(size_t before, std::vector<uint32_t> entries) {
  entries.insert(entries.begin(), before, kUnallocatedBlock);
  return entries;
}

TEST(BlockTableCodec, ValidationRefusesBlocksOutsideOrOverlapping) {
  const uint64_t block = 512 + 4096;  // bitmap + 4 KiB of data
  const std::vector<Extent> metadata = {{0, 512}, {512, 1024}, {1536, 512}};
  struct Case {
    const char* what;
    std::vector<uint32_t> entries;
    Status expected;
  } cases[] = {
      {"a block after 37 unallocated", AfterUnallocated(37, {4}), kOk},
      {"blocks astride a group", AfterUnallocated(15, {4, kUnallocatedBlock, 13}), kOk},
      {"a block over the table after 32 unallocated", AfterUnallocated(32, {3}),
       vhd::kBlockAllocationTableCorrupt},
      {"blocks overlapping far apart", AfterUnallocated(20, {4, kUnallocatedBlock, 12}),
       vhd::kBlockAllocationTableCorrupt},
      {"two blocks in order", {4, 4 + 9}, kOk},
      {"unallocated only", {kUnallocatedBlock, kUnallocatedBlock}, kOk},
      {"block over the table", {3}, vhd::kBlockAllocationTableCorrupt},
      {"blocks overlapping", {4, 12}, vhd::kBlockAllocationTableCorrupt},
      {"same block twice", {4, 4}, vhd::kBlockAllocationTableCorrupt},
      {"past the footer", {4 + 9 + 9}, vhd::kBlockAllocationTableCorrupt},
      {"far away", {0xFFFFFFF0u}, vhd::kBlockAllocationTableCorrupt},
  };
  const uint64_t footer = 2048 + 2 * block;
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateBlockTable(c.entries, block, footer, metadata), c.expected) << c.what;
    // Opening's pass over the same entries as the file holds them: the same
    // verdict, and on success the entries decoded and counted.
    std::vector<uint8_t> raw(c.entries.size() * 4);
    EncodeBlockEntries(c.entries, 0, static_cast<uint32_t>(c.entries.size()), raw.data());
    std::vector<uint32_t> loaded(c.entries.size());
    std::memcpy(loaded.data(), raw.data(), raw.size());
    uint32_t allocated = 0;
    EXPECT_EQ(LoadBlockTableInPlace(&loaded, block, footer, metadata, &allocated), c.expected)
        << c.what;
    if (c.expected != kOk) continue;
    EXPECT_EQ(loaded, c.entries) << c.what;
    EXPECT_EQ(allocated, static_cast<uint32_t>(std::count_if(
                             c.entries.begin(), c.entries.end(),
                             [](uint32_t e) { return e != kUnallocatedBlock; })))
        << c.what;
  }
}

TEST(SectorBitmap, MostSignificantBitIsTheFirstSector) {
  uint8_t bits[2] = {0x40, 0x00};
  EXPECT_FALSE(TestSectorBit(bits, 0));
  EXPECT_TRUE(TestSectorBit(bits, 1));
  SetSectorBits(bits, 6, 4);
  EXPECT_EQ(bits[0], 0x43);
  EXPECT_EQ(bits[1], 0xC0);
  ClearSectorBits(bits, 1, 6);
  EXPECT_EQ(bits[0], 0x01);
  EXPECT_EQ(SectorBitmapBytes(4096), 512u);  // 2 MiB block
  EXPECT_EQ(SectorBitmapBytes(1024), 512u);  // 512 KiB block
  EXPECT_EQ(SectorBitmapBytes(8192), 1024u);
}

TEST(SectorBitmap, RunsStopAtTheFirstDifferentBitOrTheLimit) {
  std::vector<uint8_t> bits(512, 0);
  SetSectorBits(bits.data(), 3, 30);  // sectors 3..32
  EXPECT_EQ(SectorRunLength(bits.data(), 0, 4096), 3u);
  EXPECT_EQ(SectorRunLength(bits.data(), 3, 4096 - 3), 30u);
  EXPECT_EQ(SectorRunLength(bits.data(), 5, 10), 10u);
  EXPECT_EQ(SectorRunLength(bits.data(), 33, 4096 - 33), 4096u - 33);
  EXPECT_TRUE(AllSectorBitsSet(bits.data(), 3, 30));
  EXPECT_FALSE(AllSectorBitsSet(bits.data(), 2, 30));
}

TEST(PathText, RelativeLocatorsUseWindowsForm) {
  struct Case {
    const char* folder;
    const char* target;
    const char* expected;
  } cases[] = {
      {"/srv/vm", "/srv/vm/base.vhd", ".\\base.vhd"},
      {"/srv/vm", "/srv/vm/disks/base.vhd", ".\\disks\\base.vhd"},
      {"/srv/vm/child", "/srv/vm/base.vhd", "..\\base.vhd"},
      {"/srv/a/b", "/srv/c/base.vhd", "..\\..\\c\\base.vhd"},
      {"/", "/base.vhd", ".\\base.vhd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeLocatorPath(c.folder, c.target), c.expected) << c.folder << " " << c.target;
  }
  EXPECT_EQ(AbsoluteLocatorPath("/srv/vm/base.vhd"), "\\srv\\vm\\base.vhd");
}

#ifndef _WIN32
TEST(PathText, LocatorTextsBecomePosixPaths) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {".\\base.vhd", "/srv/vm/base.vhd"},
      {"..\\x\\base.vhd", "/srv/vm/../x/base.vhd"},
      {"base.vhd", "/srv/vm/base.vhd"},
      {"\\srv\\other\\base.vhd", "/srv/other/base.vhd"},
      {"/srv/other/base.vhd", "/srv/other/base.vhd"},
      {"C:\\vm\\base.vhd", ""},
      {"\\\\server\\share\\base.vhd", ""},
      {"\\\\?\\C:\\base.vhd", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocatorTextToPath("/srv/vm", c.text), c.expected) << c.text;
  }
}
#else
TEST(PathText, WindowsPathsKeepTheirDriveOrShare) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* tidy;
  } cases[] = {
      {"C:\\vm\\base.vhd", "C:\\vm", "base.vhd", "C:\\vm\\base.vhd"},
      {"C:/vm/./disks//base.vhd", "C:/vm/./disks/", "base.vhd", "C:\\vm\\disks\\base.vhd"},
      {"C:\\base.vhd", "C:\\", "base.vhd", "C:\\base.vhd"},
      {"C:base.vhd", "C:", "base.vhd", "C:base.vhd"},
      {"\\\\server\\share\\base.vhd", "\\\\server\\share\\", "base.vhd",
       "\\\\server\\share\\base.vhd"},
      {"base.vhd", ".", "base.vhd", "base.vhd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(NameOf(c.path), c.name) << c.path;
    EXPECT_EQ(TidyPath(c.path), c.tidy) << c.path;
  }
  EXPECT_EQ(JoinPath("C:\\", "base.vhd"), "C:\\base.vhd");
  EXPECT_EQ(JoinPath("C:\\vm", "base.vhd"), "C:\\vm\\base.vhd");
  EXPECT_EQ(JoinPath("C:", "base.vhd"), "C:base.vhd");
  EXPECT_EQ(AbsolutePath("C:\\vm", "disks\\base.vhd"), "C:\\vm\\disks\\base.vhd");
  EXPECT_EQ(AbsolutePath("C:\\vm", "D:\\base.vhd"), "D:\\base.vhd");
  EXPECT_EQ(AbsolutePath("D:\\vm", "\\base.vhd"), "D:\\base.vhd");
  // Another drive has no relative way there.
  EXPECT_EQ(RelativeLocatorPath("C:\\vm", "D:\\base.vhd"), "D:\\base.vhd");
  EXPECT_EQ(RelativeLocatorPath("C:\\vm", "c:\\disks\\base.vhd"), "..\\disks\\base.vhd");
  EXPECT_EQ(AbsoluteLocatorPath("C:\\vm\\base.vhd"), "C:\\vm\\base.vhd");
}

TEST(PathText, LocatorTextsBecomeWindowsPaths) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {".\\base.vhd", "C:\\vm\\base.vhd"},
      {"..\\x\\base.vhd", "C:\\vm\\..\\x\\base.vhd"},
      {"base.vhd", "C:\\vm\\base.vhd"},
      {"\\other\\base.vhd", "C:\\other\\base.vhd"},
      {"D:\\vm\\base.vhd", "D:\\vm\\base.vhd"},
      {"\\\\server\\share\\base.vhd", "\\\\server\\share\\base.vhd"},
      {"\\\\?\\C:\\base.vhd", "\\\\?\\C:\\base.vhd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocatorTextToPath("C:\\vm", c.text), c.expected) << c.text;
  }
}
#endif

}  // namespace
}  // namespace vhd
