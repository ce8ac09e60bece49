#include "nbd/status_errors.h"

#include <cstdio>

#include "vhd/status_errno.h"

namespace ktnbd {

int ErrnoFromStatus(vhd::Status status) { return vhd::ErrnoFromStatus(status, vhd::kNbdErrnos); }

namespace {

const char* StatusMeaning(vhd::Status status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_WRITE_PROTECT:
      return "the disk is read-only";
    case ERROR_SHARING_VIOLATION:
      return "the disk is in use by another opener";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "the file system is full";
    case ERROR_INVALID_PARAMETER:
      return "invalid request";
    case ERROR_FILE_EXISTS:
      return "the file exists";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "out of memory";
    case ERROR_VHD_PARENT_VHD_NOT_FOUND:
      return "the parent disk was not found";
    case ERROR_VHD_CHILD_PARENT_ID_MISMATCH:
      return "the parent disk is not the one the child records";
    case ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH:
      return "the parent disk's size differs";
    case ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT:
      return "a parent disk is damaged";
    case ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED:
      return "the chain of parents loops";
    case ERROR_VHD_INVALID_TYPE:
      return "not a disk of the expected type";
    case ERROR_VHD_BLOCK_ALLOCATION_FAILURE:
      return "no block could be allocated";
    case ERROR_VHD_DRIVE_FOOTER_MISSING:
    case ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH:
    case ERROR_VHD_DRIVE_FOOTER_CORRUPT:
    case ERROR_VHD_FORMAT_UNKNOWN:
    case ERROR_VHD_FORMAT_UNSUPPORTED_VERSION:
    case ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH:
    case ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION:
    case ERROR_VHD_SPARSE_HEADER_CORRUPT:
    case ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT:
    case ERROR_VHD_INVALID_BLOCK_SIZE:
    case ERROR_VHD_BITMAP_MISMATCH:
    case ERROR_VHD_INVALID_SIZE:
    case ERROR_VHD_INVALID_FILE_SIZE:
    case ERROR_FILE_CORRUPT:
      return "the disk file is damaged or not a VHD";
    default:
      return "the disk could not be used";
  }
}

}  // namespace

std::string DescribeStatus(vhd::Status status) {
  char code[32];
  std::snprintf(code, sizeof(code), status > 0xFFFF ? "0x%08X" : "%u", status);
  return std::string(StatusMeaning(status)) + " (error " + code + ")";
}

}  // namespace ktnbd
