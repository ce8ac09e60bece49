// Engine results as the errno values each server hands its peer: the
// attached block device and the NBD plugin, side by side.
#include "vhd/status_errno.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vhd_test {
namespace {

TEST(StatusErrnoTest, EachServersErrnoForEachResult) {
  const struct {
    vhd::Status status;
    int block_device;
    int nbd;
  } cases[] = {
      {vhd::kOk, 0, 0},
      {vhd::kDiskFull, ENOSPC, ENOSPC},
      {vhd::kHandleDiskFull, ENOSPC, ENOSPC},
      {vhd::kBlockAllocationFailure, ENOSPC, ENOSPC},
      {vhd::kAccessDenied, EROFS, EPERM},
      {vhd::kWriteProtect, EROFS, EPERM},
      {vhd::kInvalidParameter, EINVAL, EINVAL},
      {vhd::kNotEnoughMemory, ENOMEM, ENOMEM},
      {vhd::kOutOfMemory, ENOMEM, ENOMEM},
      {vhd::kSharingViolation, EIO, EBUSY},
      {vhd::kLockViolation, EIO, EBUSY},
      {vhd::kFileNotFound, EIO, ENOENT},
      {vhd::kPathNotFound, EIO, ENOENT},
      {vhd::kReadFault, EIO, EIO},
      {vhd::kIoDevice, EIO, EIO},
      {vhd::kBitmapMismatch, EIO, EIO},
      {vhd::kDriveFooterCorrupt, EIO, EIO},
      {vhd::kFileExists, EIO, EIO},
      {vhd::kGenFailure, EIO, EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.block_device, vhd::ErrnoFromStatus(c.status, vhd::kBlockDeviceErrnos))
        << "status " << c.status;
    EXPECT_EQ(c.nbd, vhd::ErrnoFromStatus(c.status, vhd::kNbdErrnos)) << "status " << c.status;
  }
}

}  // namespace
}  // namespace vhd_test
