// Resized disks as independent tools read them: disks made by qemu-img or
// by the engine, written by qemu-io, resized by the engine, each compared
// by qemu-img with a raw reference that qemu-img and qemu-io made of the new
// size with the same writes; qemu-img info agrees on the size, vhdiinfo on
// the type and the size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "vhd_env/default_env.h"
#include "vhd/resize.h"

namespace vhd_test {

using ktvhd_test::HaveTool;
using ktvhd_test::kNeedsTool;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kMiB = 1ull << 20;

// One qemu-io write. RunQemuIo prints pattern in decimal, so 0xab goes out as "write -P 171", and
// qemu-io fills the whole length with that byte.
struct QemuWrite {
  uint64_t offset;
  uint64_t length;
  int pattern;
};

enum class Maker { kQemu, kEngine };

// One disk taken through new_sizes in order, each resize starting from the result of the one
// before. The writes must fit the smallest size because they are replayed on a reference of every
// size; in the first case the last write ends at 7 MiB + 4096, exactly the shrunk size.
struct InteropCase {
  const char* what;
  Maker maker;
  DiskType type;
  uint32_t block_size;  // engine-made dynamic disks; 0: 2 MiB
  uint64_t size;
  std::vector<QemuWrite> writes;  // all within the smallest size below
  std::vector<uint64_t> new_sizes;
  const char* vhdiinfo_type;
};

// Runs all writes in one qemu-io process, one -c command each, in list order. It returns void
// because ASSERT_EQ needs that.
void RunQemuIo(const char* format, const std::string& path, const std::vector<QemuWrite>& writes) {
  std::vector<std::string> argv = {"qemu-io", "-f", format};
  for (const QemuWrite& w : writes) {
    argv.push_back("-c");
    argv.push_back("write -P " + std::to_string(w.pattern) + " " + std::to_string(w.offset) + " " +
                   std::to_string(w.length));
  }
  argv.push_back(path);
  ToolResult r = RunTool(argv);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

TEST(ResizeInterop, QemuReadsEveryResizedDiskAsTheReference) {
  if (!HaveTool("qemu-img") || !HaveTool("qemu-io")) {
    GTEST_SKIP() << kNeedsTool << "qemu-img or qemu-io is not installed (Debian: qemu-utils)";
  }
  const bool have_vhdiinfo = HaveTool("vhdiinfo");
  if (!have_vhdiinfo) {
    KTVHD_LEFT_OUT(kNeedsTool << "vhdiinfo is not installed (libvhdi-utils): type not checked");
  }
  // With 2 MiB blocks, 8 MiB takes 4 table entries and 20 MiB takes 10, which fit one 512-byte
  // sector of 128 entries; 1024 MiB takes 512 and does not. With 4096-byte blocks, 4 MiB to 64 MiB
  // lengthens the table from 4 KiB to 64 KiB, over the blocks behind it.
  const InteropCase cases[] = {
      {"qemu's dynamic disk grown within its table, grown past it, shrunk",
       Maker::kQemu,
       DiskType::kDynamic,
       0,
       8 * kMiB,
       {{0, 65536, 0xab}, {7 * kMiB, 4096, 0xcd}},
       {20 * kMiB, 1024 * kMiB, 7 * kMiB + 4096},
       "Dynamic"},
      {"qemu's fixed disk grown and shrunk",
       Maker::kQemu,
       DiskType::kFixed,
       0,
       8 * kMiB,
       {{0, 4096, 0x11}, {6 * kMiB, 8192, 0x22}},
       {12 * kMiB + 512, 7 * kMiB},
       "Fixed"},
      {"a dynamic disk of small blocks grown over its first blocks, shrunk to 3 MiB",
       Maker::kEngine,
       DiskType::kDynamic,
       4096,
       4 * kMiB,
       {{0, 20480, 0x33}, {3 * kMiB - 4096, 4096, 0x44}},
       {64 * kMiB, 3 * kMiB},
       "Dynamic"},
      {"a dynamic disk grown to the largest size",
       Maker::kEngine,
       DiskType::kDynamic,
       0,
       3 * kMiB,
       {{512, 1024, 0x55}, {2 * kMiB, 65536, 0x66}},
       {2040ull << 30},
       "Dynamic"},
  };
  for (const InteropCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string disk = dir / "disk.vhd";
    if (c.maker == Maker::kQemu) {
      // Without force_size, qemu rounds the size to a cylinder/head/sector geometry, and the disk
      // would not start at exactly c.size.
      const std::string options =
          c.type == DiskType::kFixed ? "subformat=fixed,force_size=on" : "force_size=on";
      ToolResult made =
          RunTool({"qemu-img", "create", "-f", "vpc", "-o", options, disk, std::to_string(c.size)});
      ASSERT_EQ(made.exit_code, 0) << made.output;
    } else {
      MakeDisk(disk, c.size, c.type, c.block_size);
    }
    // The disk is written only here, before the first resize, so later comparisons show whether
    // the data survived the whole chain of resizes.
    RunQemuIo("vpc", disk, c.writes);
    for (uint64_t new_size : c.new_sizes) {
      SCOPED_TRACE("to " + std::to_string(new_size));
      ASSERT_EQ(ResizeFile(vhd_env::DefaultEnv(), disk, new_size), kOk);
      const std::string reference = dir / "reference.raw";
      // The reference of the previous size must not carry over. On the first pass there is no such
      // file, so the result is ignored.
      std::remove(reference.c_str());
      ToolResult made =
          RunTool({"qemu-img", "create", "-f", "raw", reference, std::to_string(new_size)});
      ASSERT_EQ(made.exit_code, 0) << made.output;
      RunQemuIo("raw", reference, c.writes);
      // qemu-img compare exits with 0 only when the contents match. Without its strict mode it
      // accepts different sizes if the excess reads as zeros, so the size needs the separate check
      // below.
      ToolResult compare =
          RunTool({"qemu-img", "compare", "-f", "raw", "-F", "vpc", reference, disk}, 300);
      EXPECT_EQ(compare.exit_code, 0) << compare.output;
      ToolResult info = RunTool({"qemu-img", "info", "-f", "vpc", "--output=json", disk});
      // The comma ends the number, so that 20971520 does not match a longer number beginning with
      // the same digits.
      EXPECT_NE(info.output.find("\"virtual-size\": " + std::to_string(new_size) + ","),
                std::string::npos)
          << info.output;
      if (have_vhdiinfo) {
        ToolResult vhdi = RunTool({"vhdiinfo", disk});
        EXPECT_EQ(vhdi.exit_code, 0) << vhdi.output;
        EXPECT_NE(vhdi.output.find(std::string("Disk type\t\t: ") + c.vhdiinfo_type),
                  std::string::npos)
            << vhdi.output;
        // libvhdi 20210425 gives the footer's original-size field as the
        // media size: a resize sets it too.
        EXPECT_NE(vhdi.output.find("(" + std::to_string(new_size) + " bytes)"), std::string::npos)
            << vhdi.output;
      }
    }
  }
}

}  // namespace
}  // namespace vhd_test
