// Byte-range lock offsets reserved by the file services for share modes.
//
// Every CreateFileW open records its access and its share mode as OFD
// byte-range locks (fcntl F_OFD_SETLK) far beyond any real file content, so
// that opens in this and in other processes see each other. Anything else
// that takes byte-range locks on the same files (the VHD engine's image
// lock, for one) must stay clear of [kShareLockBase, kShareLockEnd).
#pragma once

#include <stdint.h>

namespace ktplat {

constexpr int64_t kShareLockBase = 0x7FFFFFFF00000000LL;
// Held exclusively for the moment an open checks for conflicts and takes
// its locks, so that check and take are one step for every process.
constexpr int64_t kShareGuardOffset = kShareLockBase;
// One byte per access kind (read, write, delete) an open holds...
constexpr int64_t kShareHoldsOffset = kShareLockBase + 1;
// ...and one per access kind it refuses to share.
constexpr int64_t kShareDeniesOffset = kShareLockBase + 4;
constexpr int64_t kShareLockEnd = kShareLockBase + 0x100;

}  // namespace ktplat
