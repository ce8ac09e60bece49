// Conversion under faults: cut, disk full or an I/O error at any of its
// writes, the destination is absent or complete (it reads as the source),
// the source is untouched, and nothing is left but the temporary file a
// cut can leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vhd_test/crash_harness.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/convert.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

// Two blocks of 2 MiB, the block size the data_bytes check further down counts in.
constexpr uint64_t kSize = 4ull << 20;

// The pattern runs from 1 MiB to 2.5 MiB, so it fills the second half of block 0 and the first
// quarter of block 1. The zeros on both sides show whether a conversion keeps empty space in
// place.
Bytes SourceBytes() {
  Bytes bytes(kSize, 0);
  Bytes data = Pattern(1536u << 10, 9);
  std::memcpy(bytes.data() + (1u << 20), data.data(), data.size());  // blocks 0 and 1 of 2 MiB
  return bytes;
}

// Writes bytes as a plain file that holds only its pages that are not all
// zeros: the rest are holes where the file system keeps them.
void WriteWithHoles(const std::string& path, const Bytes& bytes) {
  constexpr size_t kPage = 4096;
  WriteAll(path, Bytes());
  std::unique_ptr<File> file;
  ASSERT_EQ(vhd_env::DefaultEnv().Open(path, FileAccess::kReadWrite, &file), kOk);
  for (size_t at = 0; at < bytes.size(); at += kPage) {
    const size_t n = std::min(kPage, bytes.size() - at);
    if (Bytes(bytes.begin() + at, bytes.begin() + at + n) == Bytes(n, 0)) continue;
    ASSERT_EQ(file->WriteAt(at, bytes.data() + at, n), kOk);
  }
  ASSERT_EQ(file->Truncate(bytes.size()), kOk);
  ASSERT_EQ(file->Sync(), kOk);
}

struct Case {
  const char* name;
  bool source_is_vhd;
  ConvertOptions options;
  bool holes = false;  // a raw source with holes
};

TEST(Convert, EveryFaultLeavesTheDestinationAbsentOrComplete) {
  ConvertOptions dynamic;
  ConvertOptions fixed;
  fixed.target_type = DiskType::kFixed;
  ConvertOptions raw;
  raw.target_format = ImageFormat::kRaw;
  const Case cases[] = {
      {"raw to dynamic", false, dynamic},
      {"raw with holes to dynamic", false, dynamic, true},
      {"raw to fixed", false, fixed},
      {"dynamic to raw", true, raw},
  };
  for (const Case& c : cases) {
    for (Fault fault : kAllFaults) {
      SCOPED_TRACE(std::string(c.name) + ", " + FaultName(fault));
      ScratchDir dir;
      const std::string source = dir / (c.source_is_vhd ? "source.vhd" : "source.raw");
      const std::string target = dir / "target";
      const Bytes expected = SourceBytes();
      if (c.source_is_vhd) {
        MakeDisk(source, kSize);
        WriteThrough(source, 0, expected);
      } else if (c.holes) {
        WriteWithHoles(source, expected);
      } else {
        WriteAll(source, expected);
      }
      const Bytes source_file = ReadAll(source);
      uint64_t mutations = InjectAtEveryMutation(
          dir.path(), fault,
          [&](Env& env) {
            ConvertResult result;
            ConvertDisk(env, source, target, c.options, &result);
          },
          [&](bool completed) {
            EXPECT_EQ(ReadAll(source), source_file);
            for (const std::string& name : FolderEntries(dir.path())) {
              EXPECT_TRUE(name == "source.vhd" || name == "source.raw" || name == "target" ||
                          name == "target.converting" || name[0] == '.')
                  << name;
            }
            if (!FileExists(target)) {
              EXPECT_FALSE(completed);
              return;
            }
            if (c.options.target_format == ImageFormat::kRaw) {
              EXPECT_EQ(ReadAll(target), expected);
            } else {
              EXPECT_EQ(ReadThrough(target, 0, kSize), expected);
            }
          });
      EXPECT_GE(mutations, 3u);
    }
  }
}

TEST(Convert, ResultAndRefusals) {
  ScratchDir dir;
  const std::string source = dir / "source.raw";
  WriteAll(source, SourceBytes());
  ConvertResult result;
  ASSERT_EQ(ConvertDisk(vhd_env::DefaultEnv(), source, dir / "out.vhd", ConvertOptions{}, &result),
            kOk);
  EXPECT_EQ(result.source_format, ImageFormat::kRaw);
  EXPECT_EQ(result.virtual_size, kSize);
  EXPECT_EQ(result.data_bytes, 4ull << 20) << "two whole blocks of 2 MiB";
  EXPECT_EQ(ReadThrough(dir / "out.vhd", 0, kSize), SourceBytes());

  EXPECT_EQ(ConvertDisk(vhd_env::DefaultEnv(), source, dir / "out.vhd", ConvertOptions{}, &result),
            vhd::kFileExists);
  WriteAll(dir / "odd.raw", Bytes(kSize + 1, 1));
  EXPECT_EQ(ConvertDisk(vhd_env::DefaultEnv(), dir / "odd.raw", dir / "odd.vhd", ConvertOptions{},
                        &result),
            vhd::kInvalidParameter);
  EXPECT_EQ(ConvertDisk(vhd_env::DefaultEnv(), dir / "absent.raw", dir / "absent.vhd",
                        ConvertOptions{}, &result),
            vhd::kFileNotFound);
  for (const char* name : {"odd.vhd", "odd.vhd.converting", "absent.vhd"})
    EXPECT_FALSE(FileExists(dir / name)) << name;
}

TEST(Convert, ARawSourcesHolesReadAsZeros) {
  // Block 0 is data, block 1 a little data in a hole, block 2 a hole, block
  // 3 zeros the file holds: the holes are not read, the piece they leave in
  // the buffer is not taken for data, and blocks of zeros stay unallocated
  // whether the file holds them or not.
  constexpr uint64_t kBlock = 2ull << 20;
  Bytes bytes(4 * kBlock, 0);
  const Bytes first = Pattern(kBlock, 5), little = Pattern(1536, 6);
  std::memcpy(bytes.data(), first.data(), first.size());
  std::memcpy(bytes.data() + kBlock + 4096 * 3, little.data(), little.size());
  ScratchDir dir;
  const std::string source = dir / "source.raw";
  WriteWithHoles(source, bytes);
  {
    std::unique_ptr<File> file;
    ASSERT_EQ(vhd_env::DefaultEnv().Open(source, FileAccess::kReadWrite, &file), kOk);
    const Bytes zeros(kBlock, 0);
    ASSERT_EQ(file->WriteAt(3 * kBlock, zeros.data(), zeros.size()), kOk);
  }
  ConvertOptions raw;
  raw.target_format = ImageFormat::kRaw;
  struct Target {
    const char* name;
    ConvertOptions options;
    uint64_t data_bytes;
  };
  const Target targets[] = {
      {"dynamic.vhd", ConvertOptions{}, 2 * kBlock},
      {"raw.img", raw, kBlock + (64u << 10)},  // whole runs of 64 KiB
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    ConvertResult result;
    ASSERT_EQ(ConvertDisk(vhd_env::DefaultEnv(), source, dir / t.name, t.options, &result), kOk);
    EXPECT_EQ(result.data_bytes, t.data_bytes);
    if (t.options.target_format == ImageFormat::kRaw) {
      EXPECT_EQ(ReadAll(dir / t.name), bytes);
    } else {
      EXPECT_EQ(ReadThrough(dir / t.name, 0, bytes.size()), bytes);
    }
  }
}

TEST(Convert, ManyPiecesOfDataAndHolesArriveWhole) {
  // 80 pieces of 2 MiB: a run of data pieces longer than the copy keeps
  // in flight, a long run of holes while a piece is written, pieces with
  // a little data, and data up to the last sector; every piece's bytes
  // its own, so a piece written from another's buffer shows.
  constexpr uint64_t kPiece = 2ull << 20;
  constexpr uint64_t kPieces = 80;
  Bytes bytes(kPieces * kPiece, 0);
  uint64_t grains = 0;  // of 64 KiB holding data
  const auto put = [&](uint64_t at, size_t length, uint32_t seed) {
    const Bytes data = Pattern(length, seed);
    std::memcpy(bytes.data() + at, data.data(), length);
  };
  for (uint64_t piece : {0, 1, 2, 3, 4, 5, 6, 7, 75, 76}) {
    put(piece * kPiece, kPiece, uint32_t(piece + 1));
    grains += 32;
  }
  for (uint64_t piece : {8, 40, 70, 74}) {
    put(piece * kPiece + (192u << 10), 4096, uint32_t(piece + 1));
    grains += 1;
  }
  put(bytes.size() - 512, 512, 99);
  grains += 1;
  ScratchDir dir;
  const std::string source = dir / "source.raw";
  WriteWithHoles(source, bytes);
  ConvertOptions raw;
  raw.target_format = ImageFormat::kRaw;
  ConvertResult result;
  ASSERT_EQ(ConvertDisk(vhd_env::DefaultEnv(), source, dir / "back.raw", raw, &result), kOk);
  EXPECT_EQ(result.data_bytes, grains * (64u << 10));
  EXPECT_TRUE(ReadAll(dir / "back.raw") == bytes) << "the raw copy differs";
  ASSERT_EQ(ConvertDisk(vhd_env::DefaultEnv(), source, dir / "disk.vhd", ConvertOptions{}, &result),
            kOk);
  EXPECT_EQ(result.data_bytes, 15 * kPiece) << "its blocks of 2 MiB that hold data";
  EXPECT_TRUE(ReadThrough(dir / "disk.vhd", 0, bytes.size()) == bytes) << "the VHD differs";
  ASSERT_EQ(ConvertDisk(vhd_env::DefaultEnv(), dir / "disk.vhd", dir / "flat.raw", raw, &result),
            kOk);
  EXPECT_TRUE(ReadAll(dir / "flat.raw") == bytes) << "the VHD's raw copy differs";
}

}  // namespace
}  // namespace vhd_test
