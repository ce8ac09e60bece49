// Resizing fixed and dynamic disks: growth (within the table's room, and
// with blocks moved out of the way of a longer table), shrinking over
// zeros, refusals that change nothing, the footer and header fields a
// resize rewrites, and every kind of resize cut at every write.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "block_table.h"
#include "byte_order.h"
#include "footer_codec.h"
#include "vhd_test/crash_harness.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/check.h"
#include "vhd_env/default_env.h"
#include "vhd/resize.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1ull << 20;

std::unique_ptr<Image> OpenImage(const std::string& path) {
  std::unique_ptr<Image> image;
  EXPECT_EQ(
      Image::Open(vhd_env::DefaultEnv(), path, FileAccess::kReadOnly, LockMode::kNone, &image), kOk)
      << path;
  return image;
}

// The check's findings, one line each, for failure messages.
std::string Findings(const std::string& path) {
  CheckReport report;
  if (CheckDisk(vhd_env::DefaultEnv(), path, CheckOptions{}, &report) != kOk) return "check failed";
  std::string lines;
  for (const CheckFinding& f : report.findings) lines += f.kind + ": " + f.message + "\n";
  return lines;
}

bool IsZero(const uint8_t* bytes, size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}
bool IsZero(const Bytes& bytes) { return IsZero(bytes.data(), bytes.size()); }

struct Write {
  uint64_t offset;
  size_t size;
  uint32_t seed;  // 0: zeros
};

Bytes WriteData(const Write& w) { return w.seed == 0 ? Bytes(w.size, 0) : Pattern(w.size, w.seed); }

// A disk of `size` holding the writes, and what it reads as, as one buffer.
Bytes MakeWrittenDisk(const std::string& path, DiskType type, uint32_t block_size, uint64_t size,
                      const std::vector<Write>& writes) {
  MakeDisk(path, size, type, block_size);
  Bytes content(size, 0);
  for (const Write& w : writes) {
    Bytes data = WriteData(w);
    WriteThrough(path, w.offset, data);
    std::memcpy(content.data() + w.offset, data.data(), data.size());
  }
  return content;
}

// The disk reads as `content` up to the smaller size and as zeros beyond.
void ExpectReadsAs(const std::string& path, const Bytes& content) {
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  const uint64_t size = image->virtual_size();
  image.reset();
  const uint64_t common = std::min<uint64_t>(size, content.size());
  EXPECT_TRUE(ReadThrough(path, 0, common) == Bytes(content.begin(), content.begin() + common))
      << path << ": the data before the old end changed";
  if (size > common) {
    EXPECT_TRUE(IsZero(ReadThrough(path, common, size - common))) << path;
  }
}

// The original size follows the current one: libvhdi's readers give it
// as the disk's size.
void ExpectFooterFor(const std::string& path, uint64_t size) {
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  const Footer& f = image->footer();
  EXPECT_EQ(f.current_size, size);
  EXPECT_EQ(f.original_size, size);
  const Geometry g = GeometryForSectors(size / kSectorSize);
  EXPECT_EQ(f.geometry.cylinders, g.cylinders);
  EXPECT_EQ(f.geometry.heads, g.heads);
  EXPECT_EQ(f.geometry.sectors_per_track, g.sectors_per_track);
}

TEST(Resize, GrowsAFixedDisk) {
  ScratchDir dir;
  const std::string path = dir / "fixed.vhd";
  const Bytes content = MakeWrittenDisk(path, DiskType::kFixed, 0, 4 * kMiB,
                                        {{0, 65536, 1}, {4 * kMiB - 512, 512, 2}});
  const uint64_t new_size = 6 * kMiB + 3 * 512;
  ResizeResult result;
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, new_size, &result), kOk);
  EXPECT_EQ(result.old_size, 4 * kMiB);
  EXPECT_EQ(result.new_size, new_size);
  EXPECT_EQ(result.file_size_before, 4 * kMiB + 512);
  EXPECT_EQ(result.file_size_after, new_size + 512);
  EXPECT_EQ(FileSize(path), new_size + 512);
  ExpectFooterFor(path, new_size);
  EXPECT_EQ(OpenImage(path)->type(), DiskType::kFixed);
  // The old footer's sector is disk data now: zeros, as the rest of the new space.
  ExpectReadsAs(path, content);
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, ShrinksAFixedDiskWhoseTailIsZeros) {
  ScratchDir dir;
  const std::string path = dir / "fixed.vhd";
  const Bytes content = MakeWrittenDisk(path, DiskType::kFixed, 0, 8 * kMiB,
                                        {{0, 4096, 1}, {5 * kMiB - 512, 512, 2}});
  ResizeResult result;
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 5 * kMiB, &result), kOk);
  EXPECT_EQ(FileSize(path), 5 * kMiB + 512);
  EXPECT_EQ(result.file_size_after, 5 * kMiB + 512);
  ExpectFooterFor(path, 5 * kMiB);
  ExpectReadsAs(path, content);
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, GrowsADynamicDiskWithinItsTableRoom) {
  ScratchDir dir;
  const std::string path = dir / "dynamic.vhd";
  const Bytes content =
      MakeWrittenDisk(path, DiskType::kDynamic, 0, 8 * kMiB, {{0, 8192, 1}, {7 * kMiB, 4096, 2}});
  const uint64_t file_size = FileSize(path);
  ResizeResult result;
  // 50 entries still fit in the table's one sector.
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 100 * kMiB, &result), kOk);
  EXPECT_EQ(result.moved_blocks, 0u);
  EXPECT_EQ(FileSize(path), file_size);
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->header().max_table_entries, 50u);
  EXPECT_EQ(image->block_count(), 50u);
  image.reset();
  ExpectFooterFor(path, 100 * kMiB);
  ExpectReadsAs(path, content);
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, GrowsADynamicDiskMovingTheBlocksInTheLongerTablesWay) {
  ScratchDir dir;
  const std::string path = dir / "dynamic.vhd";
  // 4 KiB blocks: blocks 0 to 4 lie right behind the table (1024 entries,
  // 4 KiB), each 4608 bytes with its bitmap; block 768 behind them.
  const Bytes content = MakeWrittenDisk(path, DiskType::kDynamic, 4096, 4 * kMiB,
                                        {{0, 20480, 1}, {3 * kMiB, 4096, 2}});
  // 16 MiB: 4096 entries, a table of 16 KiB that reaches into block 2.
  ResizeResult result;
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 16 * kMiB, &result), kOk);
  EXPECT_EQ(result.moved_blocks, 3u);
  EXPECT_EQ(result.file_size_after, result.file_size_before + 3 * 4608);
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->header().max_table_entries, 4096u);
  image.reset();
  ExpectFooterFor(path, 16 * kMiB);
  ExpectReadsAs(path, content);
  EXPECT_EQ(Findings(path), "");

  // New blocks go behind the moved ones, and the new space takes data.
  WriteThrough(path, 15 * kMiB, Pattern(8192, 3));
  WriteThrough(path, 40960, Pattern(4096, 4));
  Bytes grown = content;
  grown.resize(16 * kMiB, 0);
  Bytes more = Pattern(8192, 3);
  std::memcpy(&grown[15 * kMiB], more.data(), more.size());
  more = Pattern(4096, 4);
  std::memcpy(&grown[40960], more.data(), more.size());
  EXPECT_TRUE(ReadThrough(path, 0, 16 * kMiB) == grown);
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, GrowsAnEmptyDynamicDiskWhoseTableMustPassTheFooter) {
  ScratchDir dir;
  const std::string path = dir / "empty.vhd";
  MakeDisk(path, 3 * kMiB, DiskType::kDynamic, 4096);
  // 768 entries (3 KiB) behind the header, then the footer.
  ASSERT_EQ(FileSize(path), 1536u + 3072 + 512);
  ResizeResult result;
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 64 * kMiB, &result), kOk);
  EXPECT_EQ(result.moved_blocks, 0u);
  EXPECT_EQ(FileSize(path), 1536u + 65536 + 512);
  ExpectReadsAs(path, Bytes(3 * kMiB, 0));
  EXPECT_EQ(Findings(path), "");
  WriteThrough(path, 60 * kMiB, Pattern(4096, 5));
  EXPECT_TRUE(ReadThrough(path, 60 * kMiB, 4096) == Pattern(4096, 5));
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, ShrinksADynamicDiskOverZerosAndGrowsBackToZeros) {
  ScratchDir dir;
  const std::string path = dir / "dynamic.vhd";
  // Block 3 ([6, 8) MiB) holds data up to the new end only; block 6 holds
  // zeros, which are no data.
  const Bytes content = MakeWrittenDisk(path, DiskType::kDynamic, 0, 16 * kMiB,
                                        {{0, kMiB, 1}, {7 * kMiB, 4096, 2}, {12 * kMiB, 4096, 0}});
  const uint64_t new_size = 7 * kMiB + 4096;
  ResizeResult result;
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, new_size, &result), kOk);
  EXPECT_EQ(result.released_blocks, 1u);
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->virtual_size(), new_size);
  // The table keeps its length.
  EXPECT_EQ(image->header().max_table_entries, 8u);
  image.reset();
  ExpectFooterFor(path, new_size);
  ExpectReadsAs(path, Bytes(content.begin(), content.begin() + new_size));
  EXPECT_EQ(Findings(path), "") << "no entry is left allocated past the end";

  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 16 * kMiB), kOk);
  ExpectReadsAs(path, Bytes(content.begin(), content.begin() + new_size));
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, RefusesToCutOffDataAndNamesWhere) {
  struct Case {
    const char* what;
    DiskType type;
    uint64_t size;
    std::vector<Write> writes;
    uint64_t new_size;
    uint64_t first_data;
  } cases[] = {
      {"dynamic, a block past the new end",
       DiskType::kDynamic,
       16 * kMiB,
       {{0, 4096, 1}, {10 * kMiB + 4096, 512, 2}},
       8 * kMiB,
       10 * kMiB + 4096},
      {"dynamic, zeros then data in the block the new end cuts",
       DiskType::kDynamic,
       16 * kMiB,
       {{6 * kMiB, 8192, 0}, {7 * kMiB + 1024, 512, 3}},
       7 * kMiB,
       7 * kMiB + 1024},
      {"dynamic, zeros in one block, data in the next",
       DiskType::kDynamic,
       16 * kMiB,
       {{8 * kMiB, 4096, 0}, {11 * kMiB - 512, 512, 4}},
       8 * kMiB,
       11 * kMiB - 512},
      {"fixed",
       DiskType::kFixed,
       8 * kMiB,
       {{0, 4096, 1}, {5 * kMiB + 1024, 100, 5}},
       4 * kMiB,
       5 * kMiB + 1024},
      {"fixed, data in the last sector",
       DiskType::kFixed,
       8 * kMiB,
       {{8 * kMiB - 1, 1, 6}},
       3 * kMiB,
       8 * kMiB - 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir / "disk.vhd";
    MakeWrittenDisk(path, c.type, 0, c.size, c.writes);
    const Bytes before = ReadAll(path);
    ResizeResult result;
    EXPECT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, c.new_size, &result),
              vhd::kResizeWouldTruncateData);
    EXPECT_EQ(result.first_data_offset, c.first_data);
    EXPECT_TRUE(ReadAll(path) == before) << "the file changed";
  }
}

// A footer with its saved-state flag set, at both places of a sparse disk.
void SetSavedState(const std::string& path) {
  Bytes file = ReadAll(path);
  Footer footer;
  ASSERT_EQ(DecodeFooter(file.data(), &footer), kOk);
  footer.saved_state = 1;
  EncodeFooter(footer, file.data());
  EncodeFooter(footer, file.data() + file.size() - kFooterSize);
  WriteAll(path, file);
}

TEST(Resize, RefusalsChangeNothing) {
  ScratchDir dir;
  const std::string dynamic = dir / "dynamic.vhd", fixed = dir / "fixed.vhd";
  const std::string child = dir / "child.vhd", saved = dir / "saved.vhd";
  MakeDisk(dynamic, 8 * kMiB);
  WriteThrough(dynamic, 0, Pattern(4096, 1));
  MakeDisk(fixed, 8 * kMiB, DiskType::kFixed);
  MakeChild(child, dynamic);
  MakeDisk(saved, 8 * kMiB);
  SetSavedState(saved);
  struct Case {
    const std::string* disk;
    uint64_t new_size;
    Status expected;
  } cases[] = {
      {&child, 16 * kMiB, vhd::kInvalidType},
      {&saved, 16 * kMiB, vhd::kInvalidState},
      {&dynamic, 0, vhd::kInvalidParameter},
      {&dynamic, 3 * kMiB - 512, vhd::kInvalidParameter},
      {&dynamic, 16 * kMiB + 100, vhd::kInvalidParameter},
      {&fixed, 8 * kMiB + 1, vhd::kInvalidParameter},
      {&dynamic, (2040ull << 30) + 512, vhd::kInvalidSize},
      {&fixed, 4096ull << 30, vhd::kInvalidSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.disk + " to " + std::to_string(c.new_size));
    const Bytes before = ReadAll(*c.disk);
    EXPECT_EQ(ResizeFile(vhd_env::DefaultEnv(), *c.disk, c.new_size), c.expected);
    EXPECT_TRUE(ReadAll(*c.disk) == before);
  }
  // Read-only.
  std::unique_ptr<Image> image = OpenImage(dynamic);
  ASSERT_TRUE(image);
  const Bytes before = ReadAll(dynamic);
  EXPECT_EQ(ResizeImage(*image, 16 * kMiB, nullptr), vhd::kAccessDenied);
  // The same size.
  image.reset();
  ResizeResult result;
  EXPECT_EQ(ResizeFile(vhd_env::DefaultEnv(), dynamic, 8 * kMiB, &result), kOk);
  EXPECT_EQ(result.file_size_after, result.file_size_before);
  EXPECT_TRUE(ReadAll(dynamic) == before);
}

TEST(Resize, TakesTheSmallestAndTheLargestSize) {
  ScratchDir dir;
  const std::string path = dir / "disk.vhd";
  MakeDisk(path, 8 * kMiB);
  WriteThrough(path, 4096, Pattern(4096, 1));
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 3 * kMiB), kOk);
  ExpectFooterFor(path, 3 * kMiB);
  ResizeResult result;
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 2040ull << 30, &result), kOk);
  // 1044480 entries: 4080 KiB of table, which the first block was in the way of.
  EXPECT_EQ(result.moved_blocks, 1u);
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->virtual_size(), 2040ull << 30);
  EXPECT_EQ(image->header().max_table_entries, 1044480u);
  image.reset();
  EXPECT_TRUE(ReadThrough(path, 4096, 4096) == Pattern(4096, 1));
  EXPECT_EQ(Findings(path), "");
}

// What the old size left in the file beyond the disk's end: table entries
// past it (a stale one, as another writer might leave after a shrink) and
// bytes in the last block past the end. Growing must show zeros there.
TEST(Resize, GrowingShowsZerosWhereTheOldEndLeftBytes) {
  ScratchDir dir;
  const std::string path = dir / "disk.vhd";
  // 5 MiB of 2 MiB blocks: block 2 holds [4, 5) MiB and 1 MiB past the end.
  MakeDisk(path, 8 * kMiB);
  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 5 * kMiB), kOk);
  WriteThrough(path, 0, Pattern(4096, 1));
  WriteThrough(path, 4 * kMiB, Pattern(4096, 2));
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image);
  const uint64_t table = image->header().table_offset;
  image.reset();
  Bytes file = ReadAll(path);
  // Entry 3 (past the end) names block 0's place; block 2's data past
  // 5 MiB holds a pattern.
  const uint32_t block0 = LoadBE32(&file[table]);
  const uint32_t block2 = LoadBE32(&file[table + 8]);
  StoreBE32(&file[table + 12], block0);
  Bytes junk = Pattern(4096, 3);
  std::memcpy(&file[uint64_t{block2} * 512 + 512 + kMiB], junk.data(), junk.size());
  WriteAll(path, file);

  ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, 8 * kMiB), kOk);
  Bytes expected(8 * kMiB, 0);
  std::memcpy(&expected[0], Pattern(4096, 1).data(), 4096);
  std::memcpy(&expected[4 * kMiB], Pattern(4096, 2).data(), 4096);
  EXPECT_TRUE(ReadThrough(path, 0, 8 * kMiB) == expected);
  EXPECT_EQ(Findings(path), "");
}

TEST(Resize, TheImageStaysUsable) {
  ScratchDir dir;
  const std::string path = dir / "disk.vhd";
  MakeDisk(path, 4 * kMiB, DiskType::kDynamic, 4096);
  WriteThrough(path, 0, Pattern(8192, 1));
  {
    std::unique_ptr<Image> image;
    ASSERT_EQ(Image::Open(vhd_env::DefaultEnv(), path, FileAccess::kReadWrite, LockMode::kExclusive,
                          &image),
              kOk);
    ASSERT_EQ(ResizeImage(*image, 32 * kMiB, nullptr), kOk);
    EXPECT_EQ(image->virtual_size(), 32 * kMiB);
    Bytes data = Pattern(8192, 2);
    ASSERT_EQ(image->WriteSectors(30 * kMiB / 512, 16, data.data()), kOk);
    ASSERT_EQ(image->Close(), kOk);
  }
  EXPECT_TRUE(ReadThrough(path, 0, 8192) == Pattern(8192, 1));
  EXPECT_TRUE(ReadThrough(path, 30 * kMiB, 8192) == Pattern(8192, 2));
  EXPECT_EQ(Findings(path), "");
}

// --- crash cuts --------------------------------------------------------

struct ResizeScenario {
  const char* name;
  DiskType type;
  uint32_t block_size;
  uint64_t size;
  std::vector<Write> writes;
  uint64_t new_size;
};
void PrintTo(const ResizeScenario& s, std::ostream* os) { *os << s.name; }

// Footer bytes (any valid footer) in a sector a fixed disk's resize can
// leave them in when cut between its two steps.
bool IsFooterSector(const uint8_t* sector) {
  Footer footer;
  return DecodeFooter(sector, &footer) == kOk;
}

// The disk opens with the old or the new size (the new one once the resize
// completed) and reads as before up to the smaller size and as zeros
// beyond; a fixed disk's footer sector between the two ends (the old end
// growing, the new end shrinking) may still hold footer bytes.
void ExpectOldOrNewDisk(const ResizeScenario& s, const std::string& path, const Bytes& content,
                        bool must_be_new) {
  std::unique_ptr<Image> image = OpenImage(path);
  ASSERT_TRUE(image) << "the disk no longer opens";
  const uint64_t size = image->virtual_size();
  image.reset();
  EXPECT_TRUE(size == s.new_size || (!must_be_new && size == s.size)) << "size " << size;
  const uint64_t footer_sector =
      s.type == DiskType::kFixed ? std::min(s.size, s.new_size) : ~uint64_t{0};
  const Bytes now = ReadThrough(path, 0, size);
  const uint64_t common = std::min<uint64_t>(size, content.size());
  if (std::memcmp(now.data(), content.data(), common) == 0 &&
      IsZero(now.data() + common, size - common)) {
    return;
  }
  for (uint64_t at = 0; at < size; at += 512) {
    const bool expected =
        at < content.size() ? std::memcmp(&now[at], &content[at], 512) == 0 : IsZero(&now[at], 512);
    if (!expected && !(at == footer_sector && IsFooterSector(&now[at]))) {
      ADD_FAILURE() << "sector at " << at << " reads neither as before nor as zeros";
      return;
    }
  }
}

class ResizeCrash : public ::testing::TestWithParam<ResizeScenario> {};

TEST_P(ResizeCrash, EveryFaultLeavesTheOldOrTheNewDiskAndARerunFinishes) {
  const ResizeScenario& s = GetParam();
  for (Fault fault : kAllFaults) {
    SCOPED_TRACE(FaultName(fault));
    ScratchDir dir;
    const std::string path = dir / "disk.vhd";
    Bytes content = MakeWrittenDisk(path, s.type, s.block_size, s.size, s.writes);
    // Shrinks cut off zeros only.
    if (s.new_size < s.size) content.resize(s.new_size);
    uint64_t mutations = InjectAtEveryMutation(
        dir.path(), fault, [&](Env& env) { ResizeFile(env, path, s.new_size); },
        [&](bool completed) {
          ExpectOldOrNewDisk(s, path, content, completed);
          ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), path, s.new_size), kOk) << "the rerun failed";
          ExpectOldOrNewDisk(s, path, content, true);
          CheckReport report;
          ASSERT_EQ(CheckDisk(vhd_env::DefaultEnv(), path, CheckOptions{}, &report), kOk);
          EXPECT_TRUE(report.findings.empty()) << Findings(path);
        });
    EXPECT_GE(mutations, 3u);
  }
}

const ResizeScenario kScenarios[] = {
    {"FixedGrow",
     DiskType::kFixed,
     0,
     4 * kMiB,
     {{0, 4096, 1}, {4 * kMiB - 512, 512, 2}},
     5 * kMiB},
    {"FixedShrink",
     DiskType::kFixed,
     0,
     5 * kMiB,
     {{0, 4096, 1}, {4 * kMiB - 512, 512, 2}},
     4 * kMiB},
    {"DynamicGrowInTableRoom",
     DiskType::kDynamic,
     512u << 10,
     4 * kMiB + (256u << 10),
     {{0, 4096, 1}, {4 * kMiB + 4096, 4096, 2}},
     6 * kMiB},
    // Two blocks in the way of the 12 KiB table of 12 MiB.
    {"DynamicGrowMovingBlocks",
     DiskType::kDynamic,
     4096,
     4 * kMiB,
     {{0, 20480, 1}, {3 * kMiB, 4096, 2}},
     12 * kMiB},
    {"DynamicGrowPastTheFooter", DiskType::kDynamic, 4096, 3 * kMiB, {}, 8 * kMiB},
    {"DynamicShrinkReleasingBlocks",
     DiskType::kDynamic,
     512u << 10,
     8 * kMiB,
     {{0, 4096, 1}, {5 * kMiB, 4096, 0}, {7 * kMiB, 8192, 0}, {4 * kMiB - 4096, 4096, 2}},
     4 * kMiB + (256u << 10)},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ResizeCrash, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<ResizeScenario>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace vhd_test
