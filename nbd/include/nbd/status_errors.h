// Engine results as the errno values nbdkit turns into NBD errors, and as
// words for the server's log.
#pragma once

#include <string>

#include "vhd/status.h"

namespace nbd {

// ENOSPC for a full file system, EPERM for writes refused, EINVAL for bad
// requests, ENOMEM, EBUSY for a disk someone else holds, ENOENT for a
// missing file, EIO otherwise: the served disk's answers to an NBD client
// (served_disk::kNbdClient), for failures of the plugin's own as well.
int ErrnoFromStatus(vhd::Status status);

// "the disk is in use by another program (error 32)" and the like.
std::string DescribeStatus(vhd::Status status);

}  // namespace nbd
