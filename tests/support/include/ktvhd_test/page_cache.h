// What the page cache holds of a file (Linux).
#pragma once

#include <string>

namespace ktvhd_test {

// Pages of the file's page cache not yet written back (cachestat(2)), or -1
// when the kernel cannot tell (before Linux 6.5).
long DirtyPages(const std::string& path);

}  // namespace ktvhd_test
