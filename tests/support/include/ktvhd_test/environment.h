// What the machine offers the tests, and how a test says it cannot run here.
//
// A test skips only when the machine lacks something it needs, found by one
// of the probes below: none of them goes through the code under test, so a
// failure of that code can never turn into a skip. When the machine has it,
// the same failure fails the test.
//
// Every skip message starts with the name of its reason in brackets:
//
//   if (!ktvhd_test::HaveTool("qemu-img"))
//     GTEST_SKIP() << ktvhd_test::kNeedsTool << "qemu-img is not installed";
//
// prints "[needs-tool] qemu-img is not installed". A shell test prints the
// same kind of line and exits 77 (ctest's SKIP_RETURN_CODE). scripts/
// test_summary.sh lists every skipped test with the first such line of its
// output, and fails the run on a skip that names no reason or one not
// defined below (it reads the names from this file), or, in CI's
// environment (root, every tool installed), one CI does not expect there.
// A new kind of reason is added below and, if CI's machine lacks it too, to
// the list scripts/test.sh gives the summary. A test that runs its other
// checks without a tool ends skipped with KTVHD_LEFT_OUT (left_out.h).
#pragma once

#include <string>

namespace ktvhd_test {

// The reasons, as skip-message prefixes (lower case, digits and dashes).
// Not running as root.
inline constexpr char kNeedsRoot[] = "[needs-root] ";
// No usable /dev/fuse.
inline constexpr char kNeedsFuse[] = "[needs-fuse] ";
// No /dev/loop-control, or no free loop device.
inline constexpr char kNeedsLoop[] = "[needs-loop] ";
// A program missing from PATH, or a part of this build left out for want
// of its library (the server without libfuse3, the nbdkit plugin).
inline constexpr char kNeedsTool[] = "[needs-tool] ";
// The scratch file system keeps no user extended attributes.
inline constexpr char kNeedsXattr[] = "[needs-xattr] ";
// The scratch file system reports no holes (SEEK_DATA finds data in one).
inline constexpr char kNeedsHoles[] = "[needs-holes] ";
// The running kernel lacks a call (cachestat before Linux 6.5) or shows no
// write-back in the page cache.
inline constexpr char kNeedsKernel[] = "[needs-kernel] ";
// The build or scratch tree is not root's alone from / down, as the
// attachment server's trust check wants of its program's folders.
inline constexpr char kNeedsRootOwnedBuild[] = "[needs-root-owned-build] ";
// A Windows test of what Wine's own services answer, run on Windows.
inline constexpr char kNeedsWine[] = "[needs-wine] ";
// Under Wine, whose file system keeps no junctions (CI expects these).
inline constexpr char kWineNoJunctions[] = "[wine-no-junctions] ";

#ifdef _WIN32
// True when this process runs under Wine (ntdll exports wine_get_version).
bool UnderWine();
#else
bool IsRoot();
// True when the program is an executable file in a folder of PATH.
bool HaveTool(const std::string& name);
// /dev/fuse opens for reading and writing.
bool HaveFuse();
// /dev/loop-control opens and hands out a free loop device.
bool HaveFreeLoopDevice();
// A user extended attribute can be set on a file in folder (and is removed).
bool KeepsUserXattrs(const std::string& folder);
// A file in folder with a byte at 1 MiB and nothing before it shows a hole
// there to lseek's SEEK_DATA (and is removed).
bool KeepsHoles(const std::string& folder);
// Every folder from / down to path is root's and closed to others, as the
// attachment server's trust check wants of its program; else the first
// that is not, in *which.
bool RootOwnedPath(const std::string& path, std::string* which);
// Empty when this process can attach disks (root, /dev/fuse, a free loop
// device); otherwise the skip message, reason first.
std::string AttachLacks();
#endif

// Empty when junctions can be stored in folder: on Linux they are this
// library's own reparse data in a user extended attribute, so wherever the
// file system keeps those; under Wine never, its file system keeps none; on
// Windows itself always. Otherwise the skip message, reason first.
std::string JunctionsLack(const std::string& folder);

}  // namespace ktvhd_test
