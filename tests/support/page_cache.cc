#include "ktvhd_test/page_cache.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef __NR_cachestat
#define __NR_cachestat 451  // the same on every architecture
#endif

namespace ktvhd_test {

long DirtyPages(const std::string& path) {
  struct Range {
    uint64_t offset, length;
  } range = {0, 0};  // the whole file
  struct Stat {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
  } st = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long result = syscall(__NR_cachestat, fd, &range, &st, 0) == 0
                          ? static_cast<long>(st.dirty + st.writeback)
                          : -1;
  close(fd);
  return result;
}

}  // namespace ktvhd_test
