// Link files are plain files: a FIFO, a device or a symbolic link where the
// link file should be is refused at once, never waited on, read from,
// written to or followed for writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ktvhd_test/fifo_watchdog.h"
#include "ktvhd.h"
#include "links_test/file_bytes.h"
#include "links_test/posix_tools.h"
#include "ktvhd_test/scratch_dir.h"

namespace links_test {

using ktvhd_test::FifoWatchdog;
using ktvhd_test::ScratchDir;
using ktvhd_test::WString;

namespace {

constexpr DWORD kBadFileType = 222;       // ERROR_BAD_FILE_TYPE
constexpr DWORD kStoppedOnSymlink = 681;  // ERROR_STOPPED_ON_SYMLINK
constexpr DWORD kNoReader = 55;           // ERROR_DEV_NOT_EXIST: a FIFO nobody reads

class SpecialLinkFiles : public ::testing::Test {
 protected:
  WString Path(const WString& name) const { return dir_.Join(name); }

  ScratchDir dir_;
  KTVHD_WCHAR buffer_[264] = {};
};

TEST_F(SpecialLinkFiles, ReadersRefuseAFifoOrADeviceAtOnce) {
  const WString fifo = Path(KT_TEXT("fifo.ktl"));
  ASSERT_EQ(mkfifo(Narrow(fifo).c_str(), 0600), 0);
  const WString plain = Path(KT_TEXT("plain.ktl"));
  ASSERT_TRUE(WriteBytes(plain, Utf16Le(KT_TEXT("base.vhd"))));
  FifoWatchdog watchdog(Narrow(fifo));
  for (const WString& special : {fifo, WString(KT_TEXT("/dev/null"))}) {
    SCOPED_TRACE(Narrow(special));
    SetLastError(0);
    EXPECT_EQ(0u, Cat(special.c_str(), buffer_));
    EXPECT_EQ(kBadFileType, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0u, ReadLink(special.c_str(), buffer_));
    EXPECT_EQ(kBadFileType, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0u, ReparseLink(special.c_str(), buffer_));
    EXPECT_EQ(kBadFileType, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0, Same(plain.c_str(), special.c_str()));
    EXPECT_EQ(kBadFileType, GetLastError());
  }
  SetLastError(0);
  EXPECT_EQ(0, KTVHD_ReparseLink(fifo.c_str(), buffer_));
  EXPECT_EQ(kBadFileType, GetLastError());
  EXPECT_FALSE(watchdog.fired()) << "a reader waited for the FIFO's writer";
}

TEST_F(SpecialLinkFiles, WritersRefuseAFifoOrADeviceAndFeedItNothing) {
  const WString fifo = Path(KT_TEXT("fifo.ktl"));
  ASSERT_EQ(mkfifo(Narrow(fifo).c_str(), 0600), 0);
  const WString text = KT_TEXT("base.vhd");
  FifoWatchdog watchdog(Narrow(fifo));
  {
    // Nobody reads: the open itself fails, as the platform's does for a
    // pipe without a server.
    SetLastError(0);
    EXPECT_EQ(0, MakeLink(fifo.c_str(), text.c_str(), 0));
    EXPECT_EQ(kNoReader, GetLastError());
  }
  {
    int reader = open(Narrow(fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SetLastError(0);
    EXPECT_EQ(0, Echo(fifo.c_str(), text.c_str(), static_cast<int32_t>(text.size())));
    EXPECT_EQ(kBadFileType, GetLastError());
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO was fed link text";
    close(reader);
  }
  SetLastError(0);
  EXPECT_EQ(0, MakeLink(KT_TEXT("/dev/null"), text.c_str(), 0));
  EXPECT_EQ(kBadFileType, GetLastError());
  EXPECT_FALSE(watchdog.fired()) << "a writer waited for the FIFO's reader";
}

TEST_F(SpecialLinkFiles, WritersNeverFollowASymbolicLinkAtTheLinkPath) {
  // Someone else's folder holds links where a link file is to be written:
  // to a private file of the caller, to a name that does not exist yet, to
  // a folder. When the test runs as root, the folder and the links belong
  // to nobody, as an unprivileged user would plant them.
  const WString secret = Path(KT_TEXT("secret"));
  const Bytes secret_bytes = {'k', 'e', 'e', 'p'};
  ASSERT_TRUE(WriteBytes(secret, secret_bytes));
  ASSERT_EQ(chmod(Narrow(secret).c_str(), 0600), 0);
  const WString planted = Path(KT_TEXT("planted"));
  ASSERT_EQ(mkdir(Narrow(planted).c_str(), 0777), 0);
  struct Case {
    const char* name;
    WString link;
    WString target;
  };
  const Case cases[] = {
      {"a private file", planted + KT_TEXT("/x.ktl"), secret},
      {"a missing name", planted + KT_TEXT("/y.ktl"), Path(KT_TEXT("made-by-the-link"))},
      {"a folder", planted + KT_TEXT("/z.ktl"), dir_.wide_path()},
  };
  const bool root = geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    ASSERT_EQ(chown(Narrow(planted).c_str(), kNobody, kNobody), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = Narrow(c.link);
    ASSERT_EQ(symlink(Narrow(c.target).c_str(), link.c_str()), 0);
    if (root) {
      ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    }
    const WString text = KT_TEXT("disk.vhd");
    SetLastError(0);
    EXPECT_EQ(0, MakeLink(c.link.c_str(), text.c_str(), 0));
    EXPECT_EQ(kStoppedOnSymlink, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0, Echo(c.link.c_str(), text.c_str(), static_cast<int32_t>(text.size())));
    EXPECT_EQ(kStoppedOnSymlink, GetLastError());
    // The link is still there and still names its target.
    char target[512] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(Narrow(c.target), target);
  }
  Bytes after;
  ASSERT_TRUE(ReadBytes(secret, &after));
  EXPECT_EQ(secret_bytes, after);
  EXPECT_FALSE(Exists(Path(KT_TEXT("made-by-the-link"))));
}

}  // namespace
}  // namespace links_test
