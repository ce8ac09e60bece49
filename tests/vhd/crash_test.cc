// Crash consistency: every mutation of create, block allocation,
// set-identifier and set-parent is cut in turn (power lost at that write:
// of the writes not synced before it, none survives, or only the newest,
// or all of them), and failed with an error; after each, the image must
// open and read as its old or its new content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "footer_codec.h"
#include "vhd_test/crash_harness.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/footer.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;
using Bytes = std::vector<uint8_t>;

// Readers that only look at one copy (qemu the one at offset 0, libvhdi
// the one at the end) must both find a valid footer, and the same one.
void ExpectBothFootersValid(const std::string& path) {
  Bytes file = ReadAll(path);
  ASSERT_GE(file.size(), 1024u);
  Footer head, tail;
  EXPECT_EQ(DecodeFooter(file.data(), &head), kOk);
  EXPECT_EQ(DecodeFooter(file.data() + file.size() - 512, &tail), kOk);
  EXPECT_EQ(std::memcmp(file.data(), file.data() + file.size() - 512, 512), 0);
}

TEST(CrashCut, CreateLeavesNothingOrACompleteDisk) {
  for (bool differencing : {false, true}) {
    for (Fault fault : kAllFaults) {
      ScratchDir dir;
      std::string base = dir / "base.vhd", path = dir / "new.vhd";
      Bytes base_content;
      if (differencing) {
        MakeDisk(base, 4ull << 20, DiskType::kDynamic, 512u << 10);
        WriteThrough(base, 0, Pattern(1u << 20, 1));
      }
      base_content = differencing ? ReadThrough(base, 0, 4u << 20) : Bytes(4u << 20, 0);
      uint64_t mutations = InjectAtEveryMutation(
          dir.path(), fault,
          [&](Env& fs) {
            ChainCreateOptions o;
            o.virtual_size = 4ull << 20;
            o.block_size = 512u << 10;
            if (differencing) o.parent_path = base;
            std::unique_ptr<Chain> chain;
            if (Chain::Create(fs, path, o, &chain) == kOk) chain->Close();
          },
          [&](bool completed) {
            if (!FileExists(path)) {
              EXPECT_FALSE(completed);
              return;
            }
            ExpectBothFootersValid(path);
            EXPECT_EQ(ReadThrough(path, 0, 4u << 20), base_content);
            // Leftovers of a crash are hidden temporary files only.
            for (const std::string& name : FolderEntries(dir.path())) {
              EXPECT_TRUE(name == "new.vhd" || name == "base.vhd" || name[0] == '.') << name;
            }
          });
      EXPECT_GE(mutations, 3u) << FaultName(fault);
    }
  }
}

// What a region read before and what the workload writes there.
struct Region {
  uint64_t offset;
  Bytes before, after;
};

void ExpectOldOrNew(const std::string& path, const std::vector<Region>& regions, bool must_be_new,
                    const char* what) {
  for (const Region& r : regions) {
    Bytes now = ReadThrough(path, r.offset, r.after.size());
    for (size_t s = 0; s < now.size(); s += 512) {
      bool is_new = std::memcmp(&now[s], &r.after[s], 512) == 0;
      bool is_old = std::memcmp(&now[s], &r.before[s], 512) == 0;
      EXPECT_TRUE(is_new || (!must_be_new && is_old))
          << what << ": sector at " << r.offset + s
          << (must_be_new ? " not new" : " neither old nor new");
    }
  }
}

struct Layout {
  const char* name;
  const char* what;
  bool differencing;
  uint32_t block_size;
};
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.what; }

class BlockAllocationCrash : public ::testing::TestWithParam<Layout> {};

TEST_P(BlockAllocationCrash, KeepsEverySectorOldOrNew) {
  const Layout& layout = GetParam();
  {
    for (Fault fault : kAllFaults) {
      SCOPED_TRACE(std::string(layout.what) + ", " + FaultName(fault));
      ScratchDir dir;
      std::string base = dir / "base.vhd", path = layout.differencing ? dir / "child.vhd" : base;
      const uint64_t size = 8ull << 20;
      MakeDisk(base, size, DiskType::kDynamic, layout.block_size);
      WriteThrough(base, 0, Pattern(64 * 1024, 1));
      WriteThrough(base, 5u << 20, Pattern(512 * 1024, 2));
      if (layout.differencing) {
        MakeChild(path, base);
        WriteThrough(path, 4096, Pattern(4096, 3));
      }
      // Before the flush: a new block, a rewrite inside an allocated
      // block, a run over two new blocks with partial sectors at both
      // ends; after it, one more new block.
      struct Write {
        uint64_t offset;
        size_t size;
      } writes[] = {{(3u << 20) + 1024, 1024},
                    {2048, 8192},
                    {(6u << 20) - 1000, (1u << 20) + 1500},
                    {size - 512, 512}};
      const size_t flushed_writes = 3;
      std::vector<Region> regions;
      for (const Write& w : writes) {
        uint64_t first = w.offset / 512 * 512, end = (w.offset + w.size + 511) / 512 * 512;
        Region r{first, ReadThrough(path, first, end - first), {}};
        r.after = r.before;
        Bytes data = Pattern(w.size, 40 + uint32_t(regions.size()));
        std::memcpy(&r.after[w.offset - first], data.data(), w.size);
        regions.push_back(r);
      }
      bool flushed = false;
      InjectAtEveryMutation(
          dir.path(), fault,
          [&](Env& fs) {
            flushed = false;
            ChainOpenOptions o;
            o.writable_levels = 1;
            std::unique_ptr<Chain> chain;
            if (Chain::Open(fs, path, o, &chain) != kOk) return;
            for (size_t i = 0; i < std::size(writes); ++i) {
              Bytes data = Pattern(writes[i].size, 40 + uint32_t(i));
              if (chain->Write(writes[i].offset, data.data(), data.size()) != kOk) return;
              if (i + 1 == flushed_writes) {
                if (chain->Flush() != kOk) return;
                flushed = true;
              }
            }
            chain->Close();
          },
          [&](bool completed) {
            std::vector<Region> early(regions.begin(), regions.begin() + flushed_writes);
            std::vector<Region> late(regions.begin() + flushed_writes, regions.end());
            ExpectBothFootersValid(path);
            ExpectOldOrNew(path, early, flushed || completed, "before the flush");
            ExpectOldOrNew(path, late, completed, "after the flush");
            if (layout.differencing) {
              EXPECT_EQ(ReadThrough(base, 0, 64 * 1024), Pattern(64 * 1024, 1))
                  << "parent untouched";
            }
          });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BlockAllocationCrash,
    ::testing::Values(Layout{"Dynamic512K", "dynamic, 512 KiB blocks", false, 512u << 10},
                      Layout{"Dynamic2M", "dynamic, 2 MiB blocks", false, 2u << 20},
                      Layout{"Differencing", "differencing", true, 512u << 10}),
    [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

TEST(CrashCut, SetIdentifierLeavesTheOldOrTheNewIdentifier) {
  for (Fault fault : kAllFaults) {
    SCOPED_TRACE(FaultName(fault));
    ScratchDir dir;
    std::string path = dir / "d.vhd";
    MakeDisk(path, 4ull << 20);
    WriteThrough(path, 0, Pattern(8192, 1));
    UniqueId old_id = OpenForReading(path)->level(0).unique_id(), new_id;
    for (int i = 0; i < 16; ++i) new_id[i] = uint8_t(0xC0 + i);
    InjectAtEveryMutation(
        dir.path(), fault,
        [&](Env& fs) {
          std::unique_ptr<Image> image;
          if (Image::Open(fs, path, FileAccess::kReadWrite, LockMode::kExclusive, &image) == kOk) {
            image->SetUniqueId(new_id);
          }
        },
        [&](bool completed) {
          Bytes file = ReadAll(path);
          for (size_t at : {size_t{0}, file.size() - 512}) {
            UniqueId stored;
            std::memcpy(stored.data(), &file[at + 68], 16);
            EXPECT_TRUE(stored == new_id || (!completed && stored == old_id)) << "footer at " << at;
          }
          auto chain = OpenForReading(path);
          UniqueId now = chain->level(0).unique_id();
          EXPECT_TRUE(now == new_id || (!completed && now == old_id));
          EXPECT_EQ(ReadThrough(path, 0, 8192), Pattern(8192, 1));
        });
  }
}

TEST(CrashCut, SetParentLeavesTheOldOrTheNewLink) {
  for (bool long_path : {false, true}) {
    for (Fault fault : kAllFaults) {
      SCOPED_TRACE(std::string(long_path ? "long path, " : "") + FaultName(fault));
      ScratchDir dir;
      std::string base = dir / "base.vhd", child = dir / "child.vhd";
      MakeDisk(base, 4ull << 20);
      WriteThrough(base, 0, Pattern(8192, 1));
      MakeChild(child, base);
      WriteThrough(child, 4096, Pattern(512, 2, 8));
      std::string folder = dir.path();
      // Long enough that the text cannot go to a spare slot.
      while (long_path && folder.size() < 900) {
        folder = InFolder(folder, "a-long-folder-name-for-the-locator");
        ASSERT_EQ(MakeFolder(folder), 0);
      }
      std::string moved = InFolder(folder, "moved.vhd");
      ASSERT_EQ(HardLink(base, moved), 0);
      Bytes expected = ReadThrough(child, 0, 8192);
      auto candidates = [&]() {
        ChainOpenOptions o;
        o.open_parents = false;
        std::unique_ptr<Chain> chain;
        std::vector<std::string> paths;
        EXPECT_EQ(Chain::Open(vhd_env::DefaultEnv(), child, o, &chain), kOk);
        if (chain) {
          EXPECT_EQ(chain->ParentCandidates(&paths), kOk);
        }
        return paths;
      };
      std::vector<std::string> old_link = candidates();
      InjectAtEveryMutation(
          dir.path(), fault,
          [&](Env& fs) {
            ChainOpenOptions o;
            o.open_parents = false;
            o.writable_levels = 1;
            std::unique_ptr<Chain> chain;
            if (Chain::Open(fs, child, o, &chain) == kOk) chain->SetParentPath(moved);
          },
          [&](bool completed) {
            // Restoring the folder made separate copies of the two names.
            std::vector<std::string> now = candidates();
            ASSERT_FALSE(now.empty());
            ExpectBothFootersValid(child);
            bool is_new = now.front() == moved;
            EXPECT_TRUE(is_new || (!completed && now == old_link)) << now.front();
            EXPECT_EQ(ReadThrough(child, 0, 8192), expected);
          });
    }
  }
}

}  // namespace
}  // namespace vhd_test
