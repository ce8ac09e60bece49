// Damaged images: each kind of damage (vhd_test/damage_cases.h) gives its
// own code, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "vhd_test/damage_cases.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "byte_order.h"
#include "checksum.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

class DamagedImages : public ::testing::Test {
 protected:
  // An 8 MiB dynamic disk with blocks 0 and 2 allocated (in that order:
  // block 0 at sector 4, block 2 at sector 4101).
  Bytes GoodDynamic() {
    std::string path = dir_ / "good-dynamic.vhd";
    if (!FileExists(path)) {
      MakeDisk(path, 8ull << 20);
      WriteThrough(path, 0, Pattern(4096, 1));
      WriteThrough(path, 4u << 20, Pattern(4096, 2));
    }
    return ReadAll(path);
  }
  // A child of the above with one block; its locators follow the table.
  Bytes GoodChild() {
    std::string path = dir_ / "good-child.vhd";
    if (!FileExists(path)) {
      GoodDynamic();
      MakeChild(path, dir_ / "good-dynamic.vhd");
      WriteThrough(path, 512, Pattern(512, 3));
    }
    return ReadAll(path);
  }
  Status OpenBytes(const Bytes& bytes, bool writable = false) {
    std::string path = dir_ / "damaged.vhd";
    WriteAll(path, bytes);
    std::unique_ptr<Image> image;
    Status s = Image::Open(vhd_env::DefaultEnv(), path,
                           writable ? FileAccess::kReadWrite : FileAccess::kReadOnly,
                           LockMode::kShared, &image);
    if (s == kOk) {
      // Whatever opens must also read without trouble.
      ChainOpenOptions o;
      o.open_parents = false;
      std::unique_ptr<Chain> chain;
      image.reset();
      EXPECT_EQ(Chain::Open(vhd_env::DefaultEnv(), path, o, &chain), kOk);
      std::vector<uint8_t> all(chain->virtual_size());
      EXPECT_EQ(chain->Read(0, all.data(), all.size()), kOk);
    }
    return s;
  }
  ScratchDir dir_;
};

TEST_F(DamagedImages, DynamicDiskTable) {
  for (const Damage& d : DynamicDiskDamage()) {
    Bytes bytes = GoodDynamic();
    d.apply(bytes);
    EXPECT_EQ(OpenBytes(bytes), d.open_status) << d.what;
  }
}

TEST_F(DamagedImages, DifferencingDiskTable) {
  for (const Damage& d : DifferencingDiskDamage()) {
    Bytes bytes = GoodChild();
    d.apply(bytes);
    EXPECT_EQ(OpenBytes(bytes), d.open_status) << d.what;
  }
}

TEST_F(DamagedImages, FixedDiskWhoseSizeDisagreesWithItsFile) {
  std::string path = dir_ / "fixed.vhd";
  MakeDisk(path, 4ull << 20, DiskType::kFixed);
  Bytes bytes = ReadAll(path);
  StoreBE64(bytes.data() + Tail(bytes) + 48, 5ull << 20);
  StoreBE32(bytes.data() + Tail(bytes) + 64, VhdChecksum(bytes.data() + Tail(bytes), 512, 64));
  EXPECT_EQ(OpenBytes(bytes), vhd::kInvalidFileSize);
  Bytes longer = ReadAll(path);
  longer.resize(longer.size() + 512);  // the footer is no longer last
  EXPECT_EQ(OpenBytes(longer), vhd::kDriveFooterMissing);
}

TEST_F(DamagedImages, OpeningForWritingRepairsTheDamagedFooterCopy) {
  for (bool tail : {true, false}) {
    Bytes bytes = GoodDynamic();
    Bytes good = bytes;
    std::memset(bytes.data() + (tail ? Tail(bytes) : 0), 0, 512);
    ASSERT_EQ(OpenBytes(bytes, true), kOk);
    Bytes repaired = ReadAll(dir_ / "damaged.vhd");
    EXPECT_TRUE(repaired == good) << (tail ? "tail" : "copy");
  }
}

}  // namespace
}  // namespace vhd_test
