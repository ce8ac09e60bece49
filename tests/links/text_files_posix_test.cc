// Wide-text files on Linux: what only the page cache shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ktvhd.h"
#include "ktvhd_test/page_cache.h"
#include "ktvhd_test/scratch_dir.h"
#include "ktvhd_test/environment.h"

namespace links_test {

using ktvhd_test::DirtyPages;
using ktvhd_test::kNeedsKernel;
using ktvhd_test::ScratchDir;

namespace {

// True when this file system's page cache shows a plain write as waiting
// for write-back until it is synchronised (not so on tmpfs, nor before
// cachestat(2)).
bool PageCacheShowsWriteBack(const std::string& probe) {
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, "data", 4) == 4;
  const long before_sync = DirtyPages(probe);
  const bool synced = fdatasync(fd) == 0;
  const long after_sync = DirtyPages(probe);
  close(fd);
  return written && synced && before_sync > 0 && after_sync == 0;
}

TEST(EchoOnLinux, TheTextIsOnTheDiskWhenTheCallReturns) {
  ScratchDir dir;
  if (!PageCacheShowsWriteBack(dir.Join("probe"))) {
    GTEST_SKIP() << kNeedsKernel << "the page cache here does not show what waits for write-back";
  }
  const std::u16string text = u"base.vhd";
  ASSERT_EQ(Echo(dir.Wide("link.ktl").c_str(), text.c_str(), static_cast<int32_t>(text.size())), 1);
  EXPECT_EQ(DirtyPages(dir.Join("link.ktl")), 0) << "written through: nothing waits for write-back";
}

}  // namespace
}  // namespace links_test
