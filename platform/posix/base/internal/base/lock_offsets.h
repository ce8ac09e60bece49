// Byte-range locks that carry share modes, and the bytes they sit on.
//
// Every open that takes part in share modes (CreateFileW, the VHD engine's
// image opens, and through the descriptions it inherits the attachment
// server) records what it holds and what it refuses to share as shared
// (F_RDLCK) OFD locks, fcntl F_OFD_SETLK, on single bytes of the file. OFD
// locks belong to the open file description, so two opens in one process
// see each other as two processes do, and a descriptor handed to another
// process keeps its open's locks alive. An open that wants an access checks
// that no other description locks that access's "refuses" byte, and one
// that refuses to share an access checks that none locks its "holds" byte.
//
//   byte                  a lock on it says the open
//   100                   holds read access
//   101 and 103           holds write access
//   200                   refuses to share read access
//   201 and 203           refuses to share write access
//   kShareLockBase + 3    holds delete access
//   kShareLockBase + 6    refuses to share delete access
//   kShareLockBase        (exclusive, for a moment) is checking and taking
//
// The low bytes are those of qemu's image locking: qemu's tools lock byte
// 100 + n for a permission n they hold and 200 + n for one they do not
// share, n being 0 for consistent read, 1 for write, 2 for unchanged write
// and 3 for resize (observed with qemu-io 7.2: a writer locks 100, 101, 103,
// 201 and 203, a reader 100, 201 and 203; each takes its locks first and
// then tests the opposite bytes with F_OFD_GETLK, as we do). Read access is their consistent
// read, and write access, which can grow a file, is their write and resize
// together; so qemu refuses an image we write ("Failed to get ... lock")
// and we refuse one qemu writes, with no further code on either side.
// Delete access has no counterpart there and sits far beyond any file
// content, beside the guard.
//
// Who takes what:
//   the engine's image opened for writing (ClaimShareAccessOnDescription:
//   holds read and write, shares read): 100, 101, 103, 201, 203, base + 6
//   the engine's image opened for reading (holds read, shares read and
//   delete): 100, 201, 203
//   CreateFileW: what its access and share mode say, on a second
//   description of its own (OpenLockDescriptor); GENERIC_WRITE with no
//   sharing, as the link writer opens, takes 101, 103, 200, 201, 203,
//   base + 6
//   DeleteFileW: takes nothing; refused while anything locks base + 6
//   the attachment server: nothing of its own; it inherits duplicates of
//   the attaching process's image descriptors and with them their locks
//
// Anything else that takes byte-range locks on the same files (the
// attachment's layout lock, for one) must stay clear of these bytes:
// [kQemuLockFirst, kQemuLockEnd) and [kShareLockBase, kShareLockEnd).
#pragma once

#include <stdint.h>

namespace base {

constexpr int64_t kQemuHeldBase = 100;      // + permission: held
constexpr int64_t kQemuUnsharedBase = 200;  // + permission: not shared
constexpr int64_t kQemuConsistentRead = 0;
constexpr int64_t kQemuWrite = 1;
constexpr int64_t kQemuResize = 3;
constexpr int64_t kQemuLockFirst = kQemuHeldBase;
constexpr int64_t kQemuLockEnd = kQemuUnsharedBase + kQemuResize + 1;

constexpr int64_t kShareLockBase = 0x7FFFFFFF00000000LL;
// Held exclusively for the moment an open takes its locks and checks for
// conflicts, so that two of our opens never refuse each other both.
constexpr int64_t kShareGuardOffset = kShareLockBase;
constexpr int64_t kDeleteHeldOffset = kShareLockBase + 3;
constexpr int64_t kDeleteUnsharedOffset = kShareLockBase + 6;
constexpr int64_t kShareLockEnd = kShareLockBase + 0x100;

}  // namespace base
