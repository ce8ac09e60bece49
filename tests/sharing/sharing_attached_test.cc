// Share modes held by the attachment server: once KTVHD_Attach returns, only
// the server keeps the disk's files open (on descriptions it inherited), and
// every other opener, in this process or qemu's, still sees the disk as
// opened for writing (or for reading). A refused open changes no byte, and
// the disk detaches afterwards as usual.
#include <gtest/gtest.h>

#include <string>

#include "ktvhd.h"
#include "openers.h"
#include "sharing_fixture.h"
#include "attach_test/attach_environment.h"
#include "ktvhd_test/wide_text.h"

namespace sharing_test {
namespace {

using O = Opener;
using ktvhd_test::Wide;
constexpr Target kChild = Target::kChild;
constexpr Target kParent = Target::kParent;
constexpr DWORD kRefused = ERROR_SHARING_VIOLATION;

struct SecondOpen {
  Opener opener;
  Target on;
  DWORD expected;
};

const SecondOpen kWhileAttachedForWriting[] = {
    {O::kMakeLink, kChild, kRefused},       {O::kMakeLink, kParent, kRefused},
    {O::kTruncate, kChild, kRefused},       {O::kDelete, kChild, kRefused},
    {O::kReader, kChild, kRefused},         {O::kDiskForWriting, kChild, kRefused},
    {O::kDiskForReading, kChild, kRefused}, {O::kMerge, kChild, kRefused},
    {O::kReaderSharingWrite, kChild, 0},    {O::kReader, kParent, 0},
    {O::kQemuWriter, kChild, kRefused},     {O::kQemuWriter, kParent, kRefused},
    {O::kQemuReader, kChild, kRefused},     {O::kQemuReader, kParent, 0},
};

const SecondOpen kWhileAttachedReadOnly[] = {
    {O::kMakeLink, kChild, kRefused},    {O::kMakeLink, kParent, kRefused},
    {O::kTruncate, kChild, kRefused},    {O::kDiskForWriting, kChild, kRefused},
    {O::kMerge, kChild, kRefused},       {O::kReader, kChild, 0},
    {O::kDiskForReading, kChild, 0},     {O::kQemuWriter, kChild, kRefused},
    {O::kQemuWriter, kParent, kRefused}, {O::kQemuReader, kChild, 0},
};

const KTVHD_WCHAR* Text(const std::u16string& wide) {
  return reinterpret_cast<const KTVHD_WCHAR*>(wide.c_str());
}

// Detaches on the way out, whatever a failed assertion left attached.
class Attachment {
 public:
  Attachment(const std::string& disk, bool read_only) : disk_(Wide(disk)) {
    attached_ = KTVHD_Attach(Text(disk_), read_only ? 1 : 0, 1) == 1;
    error_ = attached_ ? 0 : GetLastError();
  }
  ~Attachment() { Detach(); }
  bool Detach() {
    if (attached_) attached_ = KTVHD_Detach(Text(disk_)) != 1;
    return !attached_;
  }
  bool attached() const { return attached_; }
  DWORD error() const { return error_; }

 private:
  std::u16string disk_;
  bool attached_ = false;
  DWORD error_ = 0;
};

#define REQUIRE_ATTACHMENTS()                                 \
  do {                                                        \
    std::string why = attach_test::AttachUnavailableReason(); \
    if (!why.empty()) GTEST_SKIP() << why;                    \
  } while (0)

void CheckWhileAttached(bool read_only, const SecondOpen* cases, size_t count) {
  DiskPair disks;
  ASSERT_TRUE(disks.ok());
  Attachment attachment(disks.child(), read_only);
  ASSERT_TRUE(attachment.attached()) << "error " << attachment.error();
  // Without qemu-io its cases are left out, and the test then ends as
  // skipped, with the reason, rather than passing on the others alone.
  const std::string no_qemu = QemuUnavailableReason();
  size_t left_out = 0;
  for (size_t i = 0; i < count; ++i) {
    if (IsQemu(cases[i].opener) && !no_qemu.empty()) {
      ++left_out;
      continue;
    }
    SCOPED_TRACE(NameOf(cases[i].opener) +
                 (cases[i].on == kChild ? " on the child" : " on the parent"));
    CheckSecond(disks, cases[i].opener, cases[i].on, cases[i].expected);
  }
  EXPECT_TRUE(attachment.Detach());
  // Detached, the disk's files are free again.
  std::unique_ptr<Held> writer;
  std::string detail;
  EXPECT_EQ(OpenHere(O::kDiskForWriting, disks.child(), &writer, &detail), 0u) << detail;
  if (left_out > 0) GTEST_SKIP() << no_qemu << " (" << left_out << " of the cases need it)";
}

TEST(SharingAttached, ADiskAttachedForWritingKeepsItsFilesFromOtherWriters) {
  REQUIRE_ATTACHMENTS();
  CheckWhileAttached(false, kWhileAttachedForWriting,
                     sizeof kWhileAttachedForWriting / sizeof kWhileAttachedForWriting[0]);
}

TEST(SharingAttached, ADiskAttachedReadOnlyKeepsItsFilesFromWriters) {
  REQUIRE_ATTACHMENTS();
  CheckWhileAttached(true, kWhileAttachedReadOnly,
                     sizeof kWhileAttachedReadOnly / sizeof kWhileAttachedReadOnly[0]);
}

TEST(SharingAttached, ADiskQemuWritesCannotBeAttached) {
  REQUIRE_ATTACHMENTS();
  const std::string why = QemuUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  for (Target held : {kChild, kParent}) {
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(
          std::string(held == kChild ? "qemu writes the child" : "qemu writes the parent") +
          (read_only ? ", attaching read-only" : ", attaching for writing"));
      DiskPair disks;
      ASSERT_TRUE(disks.ok());
      std::unique_ptr<Held> qemu;
      std::string detail;
      ASSERT_EQ(OpenHere(O::kQemuWriter, disks.path(held), &qemu, &detail), 0u) << detail;
      const std::string child_before = ReadAll(disks.child());
      Attachment attachment(disks.child(), read_only);
      EXPECT_FALSE(attachment.attached());
      EXPECT_EQ(attachment.error(), kRefused);
      EXPECT_TRUE(ReadAll(disks.child()) == child_before);
    }
  }
}

}  // namespace
}  // namespace sharing_test
