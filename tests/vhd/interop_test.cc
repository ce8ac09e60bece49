// Files we write, checked by independent readers (qemu-img, qemu-io,
// vhdiinfo, vhdimount), and files they write, read by us.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"

namespace vhd_test {

using ktvhd_test::HaveFuse;
using ktvhd_test::HaveTool;
using ktvhd_test::IsRoot;
using ktvhd_test::kNeedsFuse;
using ktvhd_test::kNeedsRoot;
using ktvhd_test::kNeedsTool;
using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

#define REQUIRE_TOOL(name) \
  if (!HaveTool(name))     \
  GTEST_SKIP() << kNeedsTool << name << " is not installed (Debian: qemu-utils / libvhdi-utils)"

uint64_t QemuVirtualSize(const std::string& path) {
  ToolResult r = RunTool({"qemu-img", "info", "-f", "vpc", "--output=json", path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string key = "\"virtual-size\": ";
  size_t at = r.output.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << r.output;
    return 0;
  }
  return std::stoull(r.output.substr(at + key.size()));
}

std::string VhdiinfoField(const std::string& output, const std::string& field) {
  // Lines read "\tField name\t\t\t: value".
  size_t line = 0;
  while (line < output.size()) {
    size_t end = output.find('\n', line);
    if (end == std::string::npos) end = output.size();
    std::string text = output.substr(line, end - line);
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string name = text.substr(0, colon);
      name.erase(0, name.find_first_not_of(" \t"));
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name == field) {
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
      }
    }
    line = end + 1;
  }
  return "";
}

TEST(Interop, SizesWeCreateAreTheSizesTheyReport) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("vhdiinfo");
  ScratchDir dir;
  struct Case {
    uint64_t size;
    uint32_t block_size;
  } cases[] = {
      {3ull << 20, 0},
      {100ull << 20, 0},
      {(10ull << 30) + 512, 0},  // not a whole number of blocks, nor of CHS cylinders
      {(1ull << 30) + 4096, 512u << 10},
      {2040ull << 30, 0},
  };
  for (const Case& c : cases) {
    std::string path = dir / ("disk-" + std::to_string(c.size) + ".vhd");
    MakeDisk(path, c.size, DiskType::kDynamic, c.block_size);
    EXPECT_EQ(QemuVirtualSize(path), c.size) << path;
    ToolResult info = RunTool({"vhdiinfo", path});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_NE(
        VhdiinfoField(info.output, "Media size").find("(" + std::to_string(c.size) + " bytes)"),
        std::string::npos)
        << info.output;
  }
}

TEST(Interop, WhatQemuWritesWeRead) {
  REQUIRE_TOOL("qemu-io");
  ScratchDir dir;
  std::string path = dir / "q.vhd";
  MakeDisk(path, 64ull << 20);
  ToolResult r = RunTool({"qemu-io", "-f", "vpc", "-c", "write -P 0xab 0 4k", "-c",
                          "write -P 0xcd 3M 512", "-c", "write -P 0x11 63M 1M", path});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto chain = OpenForReading(path);
  struct Region {
    uint64_t offset, size;
    uint8_t value;
  } regions[] = {{0, 4096, 0xab},
                 {4096, (3u << 20) - 4096, 0},
                 {3u << 20, 512, 0xcd},
                 {(3u << 20) + 512, (60u << 20) - 512, 0},
                 {63u << 20, 1u << 20, 0x11}};
  for (const Region& region : regions) {
    std::vector<uint8_t> got(region.size);
    ASSERT_EQ(chain->Read(region.offset, got.data(), got.size()), kOk);
    EXPECT_EQ(got, std::vector<uint8_t>(region.size, region.value)) << region.offset;
  }
}

TEST(Interop, WhatWeWriteQemuConvertsIdentically) {
  REQUIRE_TOOL("qemu-img");
  ScratchDir dir;
  const uint64_t size = 40ull << 20;
  std::vector<uint8_t> model(size, 0);
  auto put = [&](Chain& chain, uint64_t offset, size_t n, uint32_t seed) {
    std::vector<uint8_t> data = Pattern(n, seed, offset / 512);
    ASSERT_EQ(chain.Write(offset, data.data(), n), kOk);
    std::memcpy(model.data() + offset, data.data(), n);
  };
  for (uint32_t block_size : {0u, 512u << 10}) {
    std::string path = dir / ("w" + std::to_string(block_size) + ".vhd");
    MakeDisk(path, size, DiskType::kDynamic, block_size);
    std::fill(model.begin(), model.end(), 0);
    {
      auto chain = OpenForWriting(path);
      put(*chain, 0, 4096, 1);
      put(*chain, (2u << 20) - 700, 5000, 2);  // across a block boundary, unaligned
      put(*chain, 17u << 20, 6u << 20, 3);     // several whole blocks
      put(*chain, size - 512, 512, 4);         // the last sector
      put(*chain, 1000, 10, 5);                // inside an allocated sector
      ASSERT_EQ(chain->Close(), kOk);
    }
    std::string raw = dir / "out.raw";
    ToolResult r = RunTool({"qemu-img", "convert", "-f", "vpc", "-O", "raw", path, raw});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(ReadAll(raw) == model) << "block size " << block_size;
    unlink(raw.c_str());
  }
}

TEST(Interop, VhdimountShowsOurChainAndVhdiinfoOurIdentifiers) {
  REQUIRE_TOOL("vhdimount");
  REQUIRE_TOOL("vhdiinfo");
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot << "vhdimount needs root";
  if (!HaveFuse()) GTEST_SKIP() << kNeedsFuse << "vhdimount needs /dev/fuse";
  ScratchDir dir;
  const uint64_t size = 16ull << 20;
  std::string base = dir / "base.vhd", mid = dir / "mid.vhd", child = dir / "child.vhd";
  MakeDisk(base, size);
  WriteThrough(base, 0, Pattern(8u << 20, 1));
  MakeChild(mid, base);
  WriteThrough(mid, 1u << 20, Pattern(4096 * 3, 2, 2048));
  WriteThrough(mid, 5u << 20, Pattern(3u << 20, 3, 10240));
  MakeChild(child, mid);
  // 4 KiB-aligned writes only: vhdimount misreads runs that end inside a
  // bitmap byte.
  WriteThrough(child, (1u << 20) + 4096, Pattern(4096, 4, 2056));
  WriteThrough(child, 12u << 20, Pattern(1u << 20, 5, 24576));

  ToolResult info = RunTool({"vhdiinfo", child});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  {
    auto c = OpenForReading(child);
    auto hex = [](const uint8_t* b, size_t n) {
      static const char* digits = "0123456789abcdef";
      std::string s;
      for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
      }
      return s;
    };
    auto text = [&](const UniqueId& id) {
      return hex(&id[0], 4) + "-" + hex(&id[4], 2) + "-" + hex(&id[6], 2) + "-" + hex(&id[8], 2) +
             "-" + hex(&id[10], 6);
    };
    EXPECT_EQ(VhdiinfoField(info.output, "Identifier"), text(c->level(0).unique_id()));
    EXPECT_EQ(VhdiinfoField(info.output, "Parent identifier"),
              text(c->level(0).header().parent_unique_id));
    EXPECT_EQ(VhdiinfoField(info.output, "Parent filename"), "mid.vhd");
  }

  std::string mount_point = dir / "mnt";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  ToolResult mounted = RunTool({"vhdimount", child, mount_point});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.output;
  struct Unmount {
    std::string at;
    ~Unmount() { RunTool({"fusermount3", "-u", at}); }
  } unmount{mount_point};
  // vhdimount shows every level's view, base first: vhdi1 the base, vhdi2
  // the middle disk, vhdi3 the child.
  for (auto level : {std::make_pair("/vhdi2", mid), std::make_pair("/vhdi3", child)}) {
    std::vector<uint8_t> theirs = ReadAll(mount_point + level.first);
    ASSERT_EQ(theirs.size(), size);
    EXPECT_TRUE(theirs == ReadThrough(level.second, 0, size)) << level.second;
  }
}

}  // namespace
}  // namespace vhd_test
