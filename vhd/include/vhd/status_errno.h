// Engine results as errno values, for the servers that hand the engine's
// disks to a POSIX peer: the attached block device (through FUSE) and the
// NBD plugin (through nbdkit). One table serves both; where their peers
// read errno differently, the answer is one of the choices below.
#pragma once

#include <cerrno>

#include "vhd/status.h"

namespace vhd {

// The errno for each kind of failure on which the servers differ.
struct ErrnoChoices {
  int refused_write;   // kAccessDenied, kWriteProtect
  int held_elsewhere;  // kSharingViolation, kLockViolation
  int missing_file;    // kFileNotFound, kPathNotFound
};

// The block device: EROFS, the kernel's answer for a read-only device. Its
// requests work on files opened before, so a file held or missing is a
// plain I/O error there.
constexpr ErrnoChoices kBlockDeviceErrnos{EROFS, EIO, EIO};

// NBD: EPERM, the protocol's error for a refused write (it has no EROFS);
// EBUSY and ENOENT name the opener's failures in the client's log.
constexpr ErrnoChoices kNbdErrnos{EPERM, EBUSY, ENOENT};

// 0 for kOk; ENOSPC for a full file system or no block to be had; EINVAL
// for a bad request; ENOMEM; the choices above; EIO for anything else.
int ErrnoFromStatus(Status status, const ErrnoChoices& choices);

}  // namespace vhd
