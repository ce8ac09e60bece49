// One share-mode system for every opener of a disk's files: the virtual
// disk service's opens (and merge and compaction through them), the link
// writer, CreateFileW and DeleteFileW see each other in one process and
// across processes, and qemu's tools take part through their image locking.
// A refused open changes no byte of either file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf.h"
#include "ktvhd.h"
#include "openers.h"
#include "sharing_fixture.h"

namespace sharing_test {
namespace {

using O = Opener;
constexpr Target kChild = Target::kChild;
constexpr Target kParent = Target::kParent;
constexpr DWORD kRefused = ERROR_SHARING_VIOLATION;

// The first opener holds its file while the second tries.
const OpenerPair kOurOpeners[] = {
    // A disk opened for writing: its file denies writing and deleting, its
    // parent (opened read-only) denies writing.
    {O::kDiskForWriting, kChild, O::kMakeLink, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kMakeLink, kParent, kRefused},
    {O::kDiskForWriting, kChild, O::kTruncate, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kTruncate, kParent, kRefused},
    {O::kDiskForWriting, kChild, O::kDelete, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kWriter, kParent, kRefused},
    {O::kDiskForWriting, kChild, O::kReader, kChild, kRefused},  // would refuse the writer
    {O::kDiskForWriting, kChild, O::kReaderSharingWrite, kChild, 0},
    {O::kDiskForWriting, kChild, O::kReader, kParent, 0},
    {O::kDiskForWriting, kChild, O::kDiskForWriting, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kDiskForReading, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kCompact, kChild, kRefused},
    // A disk opened for reading denies writing on every level.
    {O::kDiskForReading, kChild, O::kMakeLink, kChild, kRefused},
    {O::kDiskForReading, kChild, O::kMakeLink, kParent, kRefused},
    {O::kDiskForReading, kChild, O::kMerge, kChild, kRefused},
    {O::kDiskForReading, kChild, O::kReader, kChild, 0},
    {O::kDiskForReading, kChild, O::kDiskForReading, kChild, 0},
    // CreateFileW's opens first, then the service's.
    {O::kReader, kChild, O::kDiskForWriting, kChild, kRefused},
    {O::kReader, kChild, O::kCompact, kChild, kRefused},
    {O::kReader, kParent, O::kMerge, kChild, kRefused},
    {O::kReader, kChild, O::kDiskForReading, kChild, 0},
    {O::kReaderSharingWrite, kChild, O::kDiskForWriting, kChild, 0},
    {O::kWriter, kChild, O::kDiskForReading, kChild, kRefused},
    {O::kWriter, kParent, O::kDiskForWriting, kChild, kRefused},
};

// Pairs with qemu's tools on one side.
const OpenerPair kWithQemu[] = {
    // qemu writing keeps every writer out, and every reader that refuses
    // writers.
    {O::kQemuWriter, kChild, O::kDiskForWriting, kChild, kRefused},
    {O::kQemuWriter, kChild, O::kDiskForReading, kChild, kRefused},
    {O::kQemuWriter, kParent, O::kDiskForWriting, kChild, kRefused},  // its parent is read
    {O::kQemuWriter, kChild, O::kMakeLink, kChild, kRefused},
    {O::kQemuWriter, kChild, O::kReaderSharingWrite, kChild, 0},
    // qemu reading refuses writers only.
    {O::kQemuReader, kParent, O::kMerge, kChild, kRefused},
    {O::kQemuReader, kChild, O::kCompact, kChild, kRefused},
    {O::kQemuReader, kChild, O::kDiskForReading, kChild, 0},
    {O::kQemuReader, kParent, O::kDiskForWriting, kChild, 0},
    // And the other way: qemu cannot write what we hold.
    {O::kDiskForWriting, kChild, O::kQemuWriter, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kQemuWriter, kParent, kRefused},
    {O::kDiskForWriting, kChild, O::kQemuReader, kChild, kRefused},
    {O::kDiskForWriting, kChild, O::kQemuReader, kParent, 0},
    {O::kDiskForReading, kChild, O::kQemuWriter, kChild, kRefused},
    {O::kDiskForReading, kChild, O::kQemuReader, kChild, 0},
    {O::kReader, kChild, O::kQemuWriter, kChild, kRefused},
    {O::kReaderSharingWrite, kChild, O::kQemuWriter, kChild, 0},
};

// Every pair of our openers, the first held in this process or in another
// one: the answers are the same.
class OpenerPairs : public ::testing::TestWithParam<Where> {};

const char* PlaceOfTheFirst(Where where) {
  return where == Where::kThisProcess ? "InOneProcess" : "AcrossProcesses";
}

}  // namespace

// Names the cases in test output (found by argument-dependent lookup).
void PrintTo(Where where, std::ostream* out) { *out << PlaceOfTheFirst(where); }

namespace {

TEST_P(OpenerPairs, AnswerAsTheTableSays) {
  for (const OpenerPair& pair : kOurOpeners) CheckPair(pair, GetParam());
}

INSTANTIATE_TEST_SUITE_P(FirstHeld, OpenerPairs,
                         ::testing::Values(Where::kThisProcess, Where::kAnotherProcess),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           return std::string(PlaceOfTheFirst(info.param));
                         });

TEST(Sharing, QemuAndWeRefuseEachOthersWriters) {
  const std::string why = QemuUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const OpenerPair& pair : kWithQemu) CheckPair(pair, Where::kThisProcess);
}

TEST(Sharing, ARefusedLinkWriteLeavesTheDiskUsable) {
  DiskPair disks;
  ASSERT_TRUE(disks.ok());
  std::unique_ptr<Held> writer;
  std::string detail;
  ASSERT_EQ(OpenHere(O::kDiskForWriting, disks.child(), &writer, &detail), 0u) << detail;
  std::unique_ptr<Held> link;
  ASSERT_EQ(OpenHere(O::kMakeLink, disks.child(), &link, &detail), kRefused);
  writer.reset();
  // Once the disk is closed, the same call writes the link.
  std::unique_ptr<Held> none;
  EXPECT_EQ(OpenHere(O::kDiskForWriting, disks.child(), &none, &detail), 0u) << detail;
  none.reset();
  EXPECT_EQ(OpenHere(O::kMakeLink, disks.child(), &link, &detail), 0u) << detail;
  std::ifstream in(disks.child(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string("x\0", 2));
}

// Whether some open file description locks the byte at offset of path.
bool ByteLocked(const std::string& path, off_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = 1;
  const bool locked = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// qemu's tools read our opens from these bytes: 100 + n held, 200 + n not
// shared, for consistent read (0), write (1), unchanged write (2), resize (3).
TEST(Sharing, OurOpensShowOnTheBytesOfQemusImageLocking) {
  const struct {
    Opener opener;
    Target on;
    std::vector<off_t> locked, free;
  } cases[] = {
      {O::kDiskForWriting, kChild, {100, 101, 103, 201, 203}, {102, 200, 202}},
      {O::kDiskForWriting, kParent, {100, 201, 203}, {101, 102, 103, 200, 202}},
      {O::kDiskForReading, kChild, {100, 201, 203}, {101, 102, 103, 200, 202}},
      {O::kReaderSharingWrite, kChild, {100}, {101, 103, 200, 201, 203}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOf(c.opener) +
                 (c.on == kChild ? " seen on the child" : " seen on the parent"));
    DiskPair disks;
    ASSERT_TRUE(disks.ok());
    std::unique_ptr<Held> held;
    std::string detail;
    ASSERT_EQ(OpenHere(c.opener, disks.child(), &held, &detail), 0u) << detail;
    for (off_t offset : c.locked) EXPECT_TRUE(ByteLocked(disks.path(c.on), offset)) << offset;
    for (off_t offset : c.free) EXPECT_FALSE(ByteLocked(disks.path(c.on), offset)) << offset;
    held.reset();
    for (off_t offset : c.locked) EXPECT_FALSE(ByteLocked(disks.path(c.on), offset)) << offset;
  }
}

}  // namespace
}  // namespace sharing_test
