#include "nbd/status_errors.h"

#include <cstdio>

#include "served_disk/disk.h"

namespace nbd {

int ErrnoFromStatus(vhd::Status status) {
  return served_disk::ErrnoFor(served_disk::kNbdClient, status);
}

namespace {

const char* StatusMeaning(vhd::Status status) {
  switch (status) {
    case vhd::kFileNotFound:
    case vhd::kPathNotFound:
      return "no such file";
    case vhd::kAccessDenied:
      return "access denied";
    case vhd::kWriteProtect:
      return "the disk is read-only";
    case vhd::kSharingViolation:
      return "the disk is in use by another opener";
    case vhd::kDiskFull:
    case vhd::kHandleDiskFull:
      return "the file system is full";
    case vhd::kInvalidParameter:
      return "invalid request";
    case vhd::kFileExists:
      return "the file exists";
    case vhd::kNotEnoughMemory:
    case vhd::kOutOfMemory:
      return "out of memory";
    case vhd::kParentVhdNotFound:
      return "the parent disk was not found";
    case vhd::kChildParentIdMismatch:
      return "the parent disk is not the one the child records";
    case vhd::kChildParentSizeMismatch:
      return "the parent disk's size differs";
    case vhd::kDifferencingChainErrorInParent:
      return "a parent disk is damaged";
    case vhd::kDifferencingChainCycleDetected:
      return "the chain of parents loops";
    case vhd::kInvalidType:
      return "not a disk of the expected type";
    case vhd::kBlockAllocationFailure:
      return "no block could be allocated";
    case vhd::kDriveFooterMissing:
    case vhd::kDriveFooterChecksumMismatch:
    case vhd::kDriveFooterCorrupt:
    case vhd::kFormatUnknown:
    case vhd::kFormatUnsupportedVersion:
    case vhd::kSparseHeaderChecksumMismatch:
    case vhd::kSparseHeaderUnsupportedVersion:
    case vhd::kSparseHeaderCorrupt:
    case vhd::kBlockAllocationTableCorrupt:
    case vhd::kInvalidBlockSize:
    case vhd::kBitmapMismatch:
    case vhd::kInvalidSize:
    case vhd::kInvalidFileSize:
    case vhd::kFileCorrupt:
      return "the disk file is damaged or not a VHD";
    default:
      return "the disk could not be used";
  }
}

}  // namespace

std::string DescribeStatus(vhd::Status status) {
  char code[32];
  const uint32_t number = vhd::StatusCode(status);
  std::snprintf(code, sizeof(code), number > 0xFFFF ? "0x%08X" : "%u", number);
  return std::string(StatusMeaning(status)) + " (error " + code + ")";
}

}  // namespace nbd
