// Share-mode bookkeeping between opens of one file, in any process.
#pragma once

#include "base/unique_fd.h"
#include "win32/types.h"

namespace base {

// Access kinds as share modes count them: bit 0 read, bit 1 write, bit 2
// delete — the same bits as FILE_SHARE_READ/WRITE/DELETE.
using AccessKinds = unsigned;
constexpr AccessKinds kAccessRead = 1;
constexpr AccessKinds kAccessWrite = 2;
constexpr AccessKinds kAccessDelete = 4;
constexpr AccessKinds kAllAccessKinds = 7;

// The kinds an access mask asks for (FILE_READ_ATTRIBUTES and the like ask
// for none, and such opens take no part in share checks, as on the platform).
AccessKinds AccessKindsOf(DWORD desired_access);

// Records on lock_fd (whose locks last as long as that open file
// description) an open that holds `holds` and shares `shares`, unless an
// open already recorded on the file conflicts (lock_offsets.h has the
// bytes). lock_fd must be open for reading; when it is open for writing
// too, the step runs under an exclusive guard, so that of two of our opens
// racing exactly the later one is refused. Without the guard both can be
// refused, but a conflicting pair is never let through.
// Returns 0 or the error: ERROR_SHARING_VIOLATION on a conflict.
DWORD ClaimShareAccess(int lock_fd, bool lock_fd_writable, AccessKinds holds, AccessKinds shares);

// The same claim carried by fd's own open file description, for opens
// that are not handles of CreateFileW (the VHD engine's image files): every
// descriptor of that description, in any process it is passed to, keeps
// the claim alive until the last one is closed. Any claim the description
// held before is given up first. Unlike CreateFileW's claims, a file system
// that keeps no byte-range locks fails this one with its error, as the
// engine's image lock always did.
KTVHD_PLATFORM_API DWORD ClaimShareAccessOnDescription(int fd, AccessKinds holds,
                                                       AccessKinds shares);
// Gives up the claim of fd's description.
KTVHD_PLATFORM_API void ReleaseShareAccess(int fd);

// Exclusive guard on a file for a step that must not interleave with opens
// (deleting it): released by the destructor.
class ShareGuard {
 public:
  ShareGuard(int lock_fd, bool lock_fd_writable);
  ~ShareGuard();
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;

 private:
  int fd_;
  bool held_;
};

// A second descriptor on fd's file to carry share-mode locks, opened for
// reading and writing where the file allows it (then *writable is set and
// checks run under the guard), else for reading only. Invalid when neither
// is possible; such an open takes no part in share checks.
base::UniqueFd OpenLockDescriptor(int fd, bool* writable);

// True when some open of the file refuses to share any of `kinds`.
bool AnyOpenDenies(int lock_fd, AccessKinds kinds);

}  // namespace base
