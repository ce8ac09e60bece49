// Engine results as the errno values each server hands its peer: the
// attached block device and the NBD plugin, side by side.
#include "vhd/status_errno.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ktvhd_test {
namespace {

TEST(StatusErrnoTest, EachServersErrnoForEachResult) {
  const struct {
    vhd::Status status;
    int block_device;
    int nbd;
  } cases[] = {
      {ERROR_SUCCESS, 0, 0},
      {ERROR_DISK_FULL, ENOSPC, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC, ENOSPC},
      {ERROR_VHD_BLOCK_ALLOCATION_FAILURE, ENOSPC, ENOSPC},
      {ERROR_ACCESS_DENIED, EROFS, EPERM},
      {ERROR_WRITE_PROTECT, EROFS, EPERM},
      {ERROR_INVALID_PARAMETER, EINVAL, EINVAL},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, ENOMEM},
      {ERROR_OUTOFMEMORY, ENOMEM, ENOMEM},
      {ERROR_SHARING_VIOLATION, EIO, EBUSY},
      {ERROR_LOCK_VIOLATION, EIO, EBUSY},
      {ERROR_FILE_NOT_FOUND, EIO, ENOENT},
      {ERROR_PATH_NOT_FOUND, EIO, ENOENT},
      {ERROR_READ_FAULT, EIO, EIO},
      {ERROR_IO_DEVICE, EIO, EIO},
      {ERROR_VHD_BITMAP_MISMATCH, EIO, EIO},
      {ERROR_VHD_DRIVE_FOOTER_CORRUPT, EIO, EIO},
      {ERROR_FILE_EXISTS, EIO, EIO},
      {ERROR_GEN_FAILURE, EIO, EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.block_device, vhd::ErrnoFromStatus(c.status, vhd::kBlockDeviceErrnos))
        << "status " << c.status;
    EXPECT_EQ(c.nbd, vhd::ErrnoFromStatus(c.status, vhd::kNbdErrnos)) << "status " << c.status;
  }
}

}  // namespace
}  // namespace ktvhd_test
