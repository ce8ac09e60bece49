// What the merge and compaction tests beside attachments share, through
// the service (tests/attach/maintenance_attached_test.cc) and through the
// library's exports (tests/exports/maintenance_exports_test.cc): their
// sizes.
#pragma once

#include <cstdint>

namespace attach_test {

constexpr uint64_t kMiB = 1ull << 20;
// The block size of their disks: small, so that a disk of a few MiB has
// blocks enough to merge, move and release.
constexpr uint32_t kBlock = 512u << 10;

}  // namespace attach_test
