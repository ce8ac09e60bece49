// The requests the plugin serves, straight against the engine: the
// allocation map, zeroing, request checks, locks, and a child per client.
#include <gtest/gtest.h>

#include <cerrno>

#include "nbd/child_folder.h"
#include "nbd/status_errors.h"
#include "served_disk/chain_disk.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace {

using nbd::ChildFolder;
using served_disk::MappedRange;
// The plugin serves every disk as a chain answering an NBD client.
using ServedDisk = served_disk::ChainDisk;
using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::ReadThrough;
using vhd_test::WriteThrough;

constexpr uint64_t kMiB = 1ull << 20;

// EXPECT is used because the ASSERT macros can only return from a function that returns void. A
// failed open is reported with its path, and the test then carries on with whatever Open left in
// disk.
std::unique_ptr<ServedDisk> OpenServed(const std::string& path, bool writable) {
  std::unique_ptr<ServedDisk> disk;
  EXPECT_EQ(ServedDisk::Open(vhd_env::DefaultEnv(), path, writable, served_disk::kNbdClient, &disk),
            vhd::kOk)
      << path;
  return disk;
}

// Offsets and lengths are divided as integers, so the text is exact only for ranges on 1 KiB
// bounds; a range at 512 would print as 0K. The requests in these tests keep to that. A stored
// range of 2 MiB at 2 MiB becomes "2048K+2048K:data ", and since each entry ends in a space, the
// expected strings do too.
std::string MapText(const std::vector<MappedRange>& ranges) {
  std::string text;
  for (const MappedRange& r : ranges) {
    text += std::to_string(r.offset / 1024) + "K+" + std::to_string(r.length / 1024) +
            "K:" + (r.stored ? "data " : "hole ");
  }
  return text;
}

// base: 8 MiB dynamic, 2 MiB blocks, data at [2 MiB, 3 MiB) (a dynamic
// disk stores the whole block it allocates); child: data at
// [5 MiB, 5 MiB + 4 KiB) and [2 MiB + 512 KiB, +4 KiB).
struct TwoLevels {
  // Declared first because both paths are built from it, and members are initialised in the order
  // of their declaration.
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  std::string child = dir / "child.vhd";
  // The base gets its data before the child is made, since a change to a parent under an existing
  // child would change what that child shows.
  TwoLevels() {
    MakeDisk(base, 8 * kMiB);
    WriteThrough(base, 2 * kMiB, Pattern(kMiB, 1));
    MakeChild(child, base);
    WriteThrough(child, 5 * kMiB, Pattern(4096, 2));
    WriteThrough(child, 2 * kMiB + 512 * 1024, Pattern(4096, 3));
  }
};

TEST(AllocationMap, FollowsEveryLevelAndMergesRuns) {
  TwoLevels disk;
  auto served = OpenServed(disk.child, false);
  std::vector<MappedRange> ranges;
  // The child's 4 KiB at 2560K lies inside the base block [2048K, 4096K), so it joins that run
  // instead of splitting it. At 5 MiB the base stores nothing, so only the 4 KiB the child was
  // given counts as data, and the last hole is 8192K - 5124K = 3068K.
  ASSERT_EQ(served->Map(0, 8 * kMiB, false, &ranges), vhd::kOk);
  EXPECT_EQ(MapText(ranges),
            "0K+2048K:hole 2048K+2048K:data 4096K+1024K:hole 5120K+4K:data 5124K+3068K:hole ");
  // The request covers [2052K, 6148K), so the runs at both ends are cut to it: the first keeps
  // 4096K - 2052K = 2044K and the last 6148K - 5124K = 1024K. The same vector is passed again, so
  // Map must replace its content and not append to it.
  ASSERT_EQ(served->Map(2 * kMiB + 4096, 4 * kMiB, false, &ranges), vhd::kOk);
  EXPECT_EQ(MapText(ranges), "2052K+2044K:data 4096K+1024K:hole 5120K+4K:data 5124K+1024K:hole ");
  // With true as the third argument, the map ends after its first range, although the request
  // spans the whole disk.
  ASSERT_EQ(served->Map(0, 8 * kMiB, true, &ranges), vhd::kOk);
  EXPECT_EQ(MapText(ranges), "0K+2048K:hole ");
}

// Nothing was written to this disk, yet it must show no hole: a fixed disk has the space for all
// its sectors from the start.
TEST(AllocationMap, FixedDiskIsAllData) {
  ScratchDir dir;
  MakeDisk(dir / "fixed.vhd", 4 * kMiB, vhd::DiskType::kFixed);
  auto served = OpenServed(dir / "fixed.vhd", false);
  std::vector<MappedRange> ranges;
  ASSERT_EQ(served->Map(0, 4 * kMiB, false, &ranges), vhd::kOk);
  EXPECT_EQ(MapText(ranges), "0K+4096K:data ");
}

TEST(ServedDiskZero, ChildHidesItsParentAndParentStaysUnchanged) {
  TwoLevels disk;
  const std::vector<uint8_t> base_before = vhd_test::ReadAll(disk.base);
  {
    auto served = OpenServed(disk.child, true);
    // The base has data in this whole range. The child must therefore record the zeros itself;
    // just dropping its own sectors would let the base's pattern show through again.
    ASSERT_EQ(served->Zero(2 * kMiB, kMiB, true), vhd::kOk);
    // Close is called by hand so that its status can be checked. The scope then ends before the
    // files are read back, because a disk served for writing keeps other openers out.
    ASSERT_EQ(served->Close(), vhd::kOk);
  }
  EXPECT_EQ(ReadThrough(disk.child, 2 * kMiB, kMiB), std::vector<uint8_t>(kMiB, 0));
  // The child's other write lies outside the zeroed range and must have survived.
  EXPECT_EQ(ReadThrough(disk.child, 5 * kMiB, 4096), Pattern(4096, 2));
  EXPECT_EQ(vhd_test::ReadAll(disk.base), base_before);
}

TEST(ServedDiskZero, HolesStayHolesAndDataBecomesZeros) {
  ScratchDir dir;
  const std::string path = dir / "disk.vhd";
  MakeDisk(path, 8 * kMiB);
  // This small write makes the disk store its whole first block, [0, 2 MiB); the other three
  // blocks stay unallocated.
  WriteThrough(path, kMiB, Pattern(4096, 4));
  {
    auto served = OpenServed(path, true);
    ASSERT_EQ(served->Zero(0, 8 * kMiB, false), vhd::kOk);
    std::vector<MappedRange> ranges;
    ASSERT_EQ(served->Map(0, 8 * kMiB, false, &ranges), vhd::kOk);
    // Only the block that held data is stored, now as zeros.
    EXPECT_EQ(MapText(ranges), "0K+2048K:data 2048K+6144K:hole ");
  }
  EXPECT_EQ(ReadThrough(path, 0, 8 * kMiB), std::vector<uint8_t>(8 * kMiB, 0));
}

TEST(ServedDisk, RefusesBadRequests) {
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 4 * kMiB);
  auto served = OpenServed(dir / "disk.vhd", true);
  std::vector<uint8_t> buffer(8192);
  // The cases are an offset off the sector grid, a length that is no whole sector, a start exactly
  // at the end, and a request that runs 512 bytes past it. The last offset is 2^64 - 512: it is
  // aligned, but adding 512 wraps to 0, so a check that compares only offset + length with the
  // size would accept it.
  struct Case {
    uint64_t offset;
    size_t length;
  } cases[] = {{1, 512}, {0, 100}, {4 * kMiB, 512}, {4 * kMiB - 512, 1024}, {~0ull - 511, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(served->Read(c.offset, buffer.data(), c.length), vhd::kInvalidParameter);
    EXPECT_EQ(served->Write(c.offset, buffer.data(), c.length, false), vhd::kInvalidParameter);
    EXPECT_EQ(served->Zero(c.offset, c.length, false), vhd::kInvalidParameter);
  }
  // The last sector is the counterpart of the cases above: a request may end exactly at the disk's
  // size.
  EXPECT_EQ(served->Read(4 * kMiB - 512, buffer.data(), 512), vhd::kOk);
}

TEST(ServedDisk, ReadOnlyRefusesWrites) {
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 4 * kMiB);
  auto served = OpenServed(dir / "disk.vhd", false);
  std::vector<uint8_t> buffer(512, 7);
  // Both requests are aligned and in range, so the read-only open is the one reason left to refuse
  // them.
  EXPECT_EQ(served->Write(0, buffer.data(), 512, false), vhd::kWriteProtect);
  EXPECT_EQ(served->Zero(0, 512, false), vhd::kWriteProtect);
  EXPECT_EQ(nbd::ErrnoFromStatus(vhd::kWriteProtect), EPERM);
}

TEST(ServedDisk, ServedForWritingKeepsOtherWritersOut) {
  TwoLevels disk;
  // This disk stays open to the end of the test, and each refusal below depends on it.
  auto served = OpenServed(disk.child, true);
  std::unique_ptr<ServedDisk> second;
  EXPECT_EQ(
      ServedDisk::Open(vhd_env::DefaultEnv(), disk.child, true, served_disk::kNbdClient, &second),
      vhd::kSharingViolation);
  EXPECT_EQ(
      ServedDisk::Open(vhd_env::DefaultEnv(), disk.child, false, served_disk::kNbdClient, &second),
      vhd::kSharingViolation);
  // The parent is shared: readers are welcome, a writer is not.
  EXPECT_EQ(
      ServedDisk::Open(vhd_env::DefaultEnv(), disk.base, false, served_disk::kNbdClient, &second),
      vhd::kOk);
  // The reader of the base has to go first. Otherwise the refusal of the writer below could come
  // from that reader and would not show that serving the child protects its parent.
  second.reset();
  EXPECT_EQ(
      ServedDisk::Open(vhd_env::DefaultEnv(), disk.base, true, served_disk::kNbdClient, &second),
      vhd::kSharingViolation);
}

// Several statuses share one errno, so the mapping cannot be reversed: a client that gets EIO
// cannot tell a bitmap mismatch from a read fault.
TEST(StatusErrors, NbdErrnoValues) {
  struct Case {
    vhd::Status status;
    int err;
  } cases[] = {{vhd::kDiskFull, ENOSPC},
               {vhd::kHandleDiskFull, ENOSPC},
               {vhd::kInvalidParameter, EINVAL},
               {vhd::kWriteProtect, EPERM},
               {vhd::kAccessDenied, EPERM},
               {vhd::kNotEnoughMemory, ENOMEM},
               {vhd::kSharingViolation, EBUSY},
               {vhd::kBitmapMismatch, EIO},
               {vhd::kReadFault, EIO}};
  for (const Case& c : cases) EXPECT_EQ(nbd::ErrnoFromStatus(c.status), c.err) << c.status;
}

TEST(ExportNames, AcceptedAndRefused) {
  // This name is accepted here, and the same name with one more character is refused below, which
  // fixes the limit at exactly kMaxExportName.
  const std::string longest(nbd::kMaxExportName, 'a');
  for (const std::string& name : {std::string("vm1"), std::string("desk-07_b.2"), longest}) {
    EXPECT_EQ(nbd::ExportNameProblem(name), "") << name;
  }
  // A name becomes the file name.vhd in the children folder, so separators of both kinds and dot
  // names could lead out of it. Leading dots, spaces, control characters and bytes outside ASCII
  // are refused too. ExportNameProblem answers with a non-empty text for a refusal and an empty
  // one for a good name.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("../x"),
        std::string("a/b"), std::string("a\\b"), std::string(".hidden"), std::string("a b"),
        std::string("caf\xc3\xa9"), std::string("x\n"), longest + "a"}) {
    EXPECT_NE(nbd::ExportNameProblem(name), "") << name;
  }
}

struct Children {
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  std::string folder = dir / "children";
  std::unique_ptr<ChildFolder> children;
  // The order matters: the base must be filled before ChildFolder::Open, which then keeps writers
  // away from it, and the folder must exist, since Open does not create it.
  Children() {
    MakeDisk(base, 8 * kMiB);
    WriteThrough(base, 0, Pattern(kMiB, 5));
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(ChildFolder::Open(vhd_env::DefaultEnv(), base, folder, &children), vhd::kOk);
  }
};

TEST(ChildFolder, ChildIsCreatedThenReopenedWithItsData) {
  Children c;
  const std::vector<uint8_t> base_before = vhd_test::ReadAll(c.base);
  {
    std::unique_ptr<ServedDisk> child;
    // The first open for writing creates the child, which takes its size from the base. Leaving
    // the scope closes it, so the second open has to find the data in the file.
    ASSERT_EQ(c.children->OpenChild("vm1", true, &child), vhd::kOk);
    EXPECT_EQ(child->size(), 8 * kMiB);
    ASSERT_EQ(child->Write(4096, Pattern(4096, 6).data(), 4096, true), vhd::kOk);
  }
  {
    std::unique_ptr<ServedDisk> child;
    ASSERT_EQ(c.children->OpenChild("vm1", true, &child), vhd::kOk);
    std::vector<uint8_t> bytes(8192);
    ASSERT_EQ(child->Read(0, bytes.data(), bytes.size()), vhd::kOk);
    // The first 4 KiB were never written in the child and come from the base, the next 4 KiB from
    // the child. This relies on Pattern giving the same leading bytes for a seed whatever the
    // length, as the base was filled with Pattern(kMiB, 5).
    std::vector<uint8_t> expected = Pattern(4096, 5);
    std::vector<uint8_t> written = Pattern(4096, 6);
    expected.insert(expected.end(), written.begin(), written.end());
    EXPECT_EQ(bytes, expected);
  }
  EXPECT_EQ(vhd_test::ReadAll(c.base), base_before);
  EXPECT_TRUE(vhd_test::FileExists(c.folder + "/vm1.vhd"));
}

TEST(ChildFolder, OneWriterPerChildAndReadOnlyNeedsAnExistingChild) {
  Children c;
  std::unique_ptr<ServedDisk> first, second;
  // The read-only open comes first, while the child does not exist: it must fail and must not
  // leave a new file behind.
  EXPECT_EQ(c.children->OpenChild("vm1", false, &second), vhd::kFileNotFound);
  EXPECT_FALSE(vhd_test::FileExists(c.folder + "/vm1.vhd"));
  ASSERT_EQ(c.children->OpenChild("vm1", true, &first), vhd::kOk);
  EXPECT_EQ(c.children->OpenChild("vm1", true, &second), vhd::kSharingViolation);
  EXPECT_EQ(c.children->OpenChild("vm2", true, &second), vhd::kOk);
  // The writer has to let go of vm1 before the readers come, as it would keep them out. Two
  // readers may then hold the same child together.
  first.reset();
  second.reset();
  std::unique_ptr<ServedDisk> reader1, reader2;
  EXPECT_EQ(c.children->OpenChild("vm1", false, &reader1), vhd::kOk);
  EXPECT_EQ(c.children->OpenChild("vm1", false, &reader2), vhd::kOk);
}

// A refused file is never opened for writing: a write open mends a damaged
// footer copy, and the file was never the server's to change.
TEST(ChildFolder, RefusesFilesThatAreNotChildrenOfTheBaseAndLeavesThemAsTheyWere) {
  Children c;
  MakeDisk(c.folder + "/plain.vhd", 8 * kMiB);
  MakeDisk(c.dir / "other.vhd", 8 * kMiB);
  MakeChild(c.folder + "/stranger.vhd", c.dir / "other.vhd");
  // The first file is no differencing disk at all; the second is one, but its parent is other.vhd
  // and not the base.
  const struct {
    const char* name;
    vhd::Status refusal;
  } cases[] = {{"plain", vhd::kInvalidType}, {"stranger", vhd::kChildParentIdMismatch}};
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.name);
    const std::string path = c.folder + "/" + refused.name + ".vhd";
    // These bytes, with the flip below, are what the file must still hold after each refused open,
    // whether it asked for writing or not.
    std::vector<uint8_t> bytes = vhd_test::ReadAll(path);
    bytes[300] ^= 0xFF;  // the footer copy at offset 0 differs from the footer
    vhd_test::WriteAll(path, bytes);
    for (const bool writable : {true, false}) {
      std::unique_ptr<ServedDisk> child;
      EXPECT_EQ(c.children->OpenChild(refused.name, writable, &child), refused.refusal);
      EXPECT_EQ(child, nullptr);
      EXPECT_TRUE(vhd_test::ReadAll(path) == bytes);
    }
  }
}

TEST(ChildFolder, ListsTheChildrenThatExist) {
  Children c;
  // Made in the order b, a, so the sorted result below cannot come from the order of creation.
  for (const char* name : {"b", "a"}) {
    std::unique_ptr<ServedDisk> child;
    ASSERT_EQ(c.children->OpenChild(name, true, &child), vhd::kOk);
  }
  // Each of these files must be left out of the list: the first has another extension, the other
  // two start with a dot, one of them even with the .vhd extension. Names are listed without that
  // extension.
  vhd_test::WriteAll(c.folder + "/notes.txt", {1});
  vhd_test::WriteAll(c.folder + "/.ktvhd-0011.tmp", {1});
  vhd_test::WriteAll(c.folder + "/.hidden.vhd", {1});
  std::vector<std::string> names;
  ASSERT_EQ(c.children->List(&names), vhd::kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(ChildFolder, TheBaseIsHeldReadOnly) {
  Children c;
  std::unique_ptr<ServedDisk> writer;
  // No child is open here, so it is the ChildFolder itself that keeps the writer away from the
  // base.
  EXPECT_EQ(ServedDisk::Open(vhd_env::DefaultEnv(), c.base, true, served_disk::kNbdClient, &writer),
            vhd::kSharingViolation);
  std::unique_ptr<ChildFolder> missing;
  // The fixture still holds the base, yet the error is about the missing folder: holding the base
  // does not keep a second ChildFolder from opening it.
  EXPECT_EQ(ChildFolder::Open(vhd_env::DefaultEnv(), c.base, c.dir / "nowhere", &missing),
            vhd::kPathNotFound);
}

}  // namespace
