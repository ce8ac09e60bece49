#include "cli/error_meanings.h"

#include <cstdio>

namespace ktvhd_tool {
namespace {

// Ascending by code, so the documentation lists them in order.
constexpr ErrorMeaning kMeanings[] = {
    {errors::kSuccess, "ERROR_SUCCESS", "no error code was reported"},
    {errors::kInvalidFunction, "ERROR_INVALID_FUNCTION",
     "the function is not valid for this object"},
    {errors::kFileNotFound, "ERROR_FILE_NOT_FOUND", "the file does not exist"},
    {errors::kPathNotFound, "ERROR_PATH_NOT_FOUND",
     "a folder on the path does not exist or is not a folder"},
    {errors::kTooManyOpenFiles, "ERROR_TOO_MANY_OPEN_FILES", "too many files are open"},
    {errors::kAccessDenied, "ERROR_ACCESS_DENIED",
     "access is denied (permissions, or the object is a folder)"},
    {errors::kInvalidHandle, "ERROR_INVALID_HANDLE", "the handle is not valid"},
    {errors::kNotEnoughMemory, "ERROR_NOT_ENOUGH_MEMORY",
     "not enough memory, or the text does not fit its buffer (a link text of 520 bytes or "
     "more, as when the file is not a link)"},
    {errors::kInvalidData, "ERROR_INVALID_DATA", "the data is not valid"},
    {errors::kOutOfMemory, "ERROR_OUTOFMEMORY", "not enough memory"},
    {errors::kNotSameDevice, "ERROR_NOT_SAME_DEVICE",
     "the file cannot be moved to a different device"},
    {errors::kWriteProtect, "ERROR_WRITE_PROTECT",
     "the medium is write-protected (a read-only file system)"},
    {errors::kNotReady, "ERROR_NOT_READY", "the device is not ready (the disk is not attached)"},
    {errors::kBadCommand, "ERROR_BAD_COMMAND", "the device does not recognise the command"},
    {errors::kWriteFault, "ERROR_WRITE_FAULT", "the device cannot write (a short write)"},
    {errors::kReadFault, "ERROR_READ_FAULT", "the device cannot read"},
    {errors::kGenFailure, "ERROR_GEN_FAILURE",
     "a device attached to the system is not functioning"},
    {errors::kSharingViolation, "ERROR_SHARING_VIOLATION", "the file is in use by another opener"},
    {errors::kLockViolation, "ERROR_LOCK_VIOLATION",
     "part of the file is locked by another process"},
    {errors::kHandleEof, "ERROR_HANDLE_EOF", "the end of the file was reached"},
    {errors::kHandleDiskFull, "ERROR_HANDLE_DISK_FULL", "the disk is full"},
    {errors::kNotSupported, "ERROR_NOT_SUPPORTED", "the request is not supported"},
    {errors::kDevNotExist, "ERROR_DEV_NOT_EXIST",
     "the device does not exist (the disk is not attached)"},
    {errors::kFileExists, "ERROR_FILE_EXISTS", "the file already exists"},
    {errors::kInvalidParameter, "ERROR_INVALID_PARAMETER", "a parameter is not valid"},
    {errors::kBrokenPipe, "ERROR_BROKEN_PIPE", "the pipe has been ended"},
    {errors::kBufferOverflow, "ERROR_BUFFER_OVERFLOW", "the file name is too long"},
    {errors::kDiskFull, "ERROR_DISK_FULL", "there is not enough space on the disk"},
    {errors::kCallNotImplemented, "ERROR_CALL_NOT_IMPLEMENTED",
     "the function is not implemented on this system"},
    {errors::kInsufficientBuffer, "ERROR_INSUFFICIENT_BUFFER", "the data area passed is too small"},
    {errors::kInvalidName, "ERROR_INVALID_NAME",
     "the file name, folder name or volume label is not valid"},
    {errors::kModNotFound, "ERROR_MOD_NOT_FOUND", "the module could not be found"},
    {errors::kProcNotFound, "ERROR_PROC_NOT_FOUND", "the procedure could not be found"},
    {errors::kNegativeSeek, "ERROR_NEGATIVE_SEEK",
     "an attempt was made to move before the start of the file"},
    {errors::kDirNotEmpty, "ERROR_DIR_NOT_EMPTY", "the folder is not empty"},
    {errors::kBusy, "ERROR_BUSY", "the resource is in use"},
    {errors::kAlreadyExists, "ERROR_ALREADY_EXISTS", "the file or folder already exists"},
    {errors::kFilenameExcedRange, "ERROR_FILENAME_EXCED_RANGE",
     "the file name or path is too long"},
    {errors::kBadFileType, "ERROR_BAD_FILE_TYPE",
     "the object is not a plain file (a FIFO, a socket, a device or a folder where a link file "
     "should be)"},
    {errors::kDirectory, "ERROR_DIRECTORY", "the name is not a folder"},
    {errors::kArithmeticOverflow, "ERROR_ARITHMETIC_OVERFLOW", "the result is too large"},
    {errors::kOperationAborted, "ERROR_OPERATION_ABORTED", "the operation was interrupted"},
    {errors::kIoIncomplete, "ERROR_IO_INCOMPLETE", "the asynchronous operation has not ended yet"},
    {errors::kIoPending, "ERROR_IO_PENDING", "the operation goes on in the background"},
    {errors::kNoAccess, "ERROR_NOACCESS", "invalid access to a memory location"},
    {errors::kIoDevice, "ERROR_IO_DEVICE", "an input/output error occurred on the device"},
    {errors::kTooManyLinks, "ERROR_TOO_MANY_LINKS", "too many links"},
    {errors::kDeviceNotConnected, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected"},
    {errors::kNotFound, "ERROR_NOT_FOUND", "the element was not found"},
    {errors::kPrivilegeNotHeld, "ERROR_PRIVILEGE_NOT_HELD",
     "a required privilege is not held (run as administrator/root)"},
    {errors::kFileCorrupt, "ERROR_FILE_CORRUPT", "the file or folder is corrupted and unreadable"},
    {errors::kTimeout, "ERROR_TIMEOUT", "the operation timed out"},
    {errors::kInvalidStringUuid, "RPC_S_INVALID_STRING_UUID", "the identifier text is not valid"},
    {errors::kInvalidUserBuffer, "ERROR_INVALID_USER_BUFFER",
     "the supplied buffer is not valid (a text of 0 or more than 259 characters)"},
    {errors::kCantResolveFilename, "ERROR_CANT_RESOLVE_FILENAME",
     "the name cannot be resolved (too many symbolic links)"},
    {errors::kDeviceInUse, "ERROR_DEVICE_IN_USE", "the device is in use"},
    {errors::kNotAReparsePoint, "ERROR_NOT_A_REPARSE_POINT",
     "the file or folder is not a reparse point"},
    {errors::kInvalidReparseData, "ERROR_INVALID_REPARSE_DATA",
     "the reparse point data is not valid"},
    {errors::kReparseTagInvalid, "ERROR_REPARSE_TAG_INVALID", "the reparse point tag is not valid"},
    {errors::kDriveFooterMissing, "ERROR_VHD_DRIVE_FOOTER_MISSING",
     "the file has no virtual disk footer (it is not a VHD file)"},
    {errors::kDriveFooterChecksumMismatch, "ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH",
     "the virtual disk footer's checksum does not match"},
    {errors::kDriveFooterCorrupt, "ERROR_VHD_DRIVE_FOOTER_CORRUPT",
     "the virtual disk footer is corrupt"},
    {errors::kFormatUnknown, "ERROR_VHD_FORMAT_UNKNOWN",
     "the file is not in a known virtual disk format"},
    {errors::kFormatUnsupportedVersion, "ERROR_VHD_FORMAT_UNSUPPORTED_VERSION",
     "the virtual disk format version is not supported"},
    {errors::kSparseHeaderChecksumMismatch, "ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH",
     "the dynamic disk header's checksum does not match"},
    {errors::kSparseHeaderUnsupportedVersion, "ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION",
     "the dynamic disk header version is not supported"},
    {errors::kSparseHeaderCorrupt, "ERROR_VHD_SPARSE_HEADER_CORRUPT",
     "the dynamic disk header is corrupt"},
    {errors::kBlockAllocationFailure, "ERROR_VHD_BLOCK_ALLOCATION_FAILURE",
     "a block of the virtual disk could not be allocated"},
    {errors::kBlockAllocationTableCorrupt, "ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT",
     "the virtual disk's block allocation table is corrupt"},
    {errors::kInvalidBlockSize, "ERROR_VHD_INVALID_BLOCK_SIZE",
     "the virtual disk's block size is not valid"},
    {errors::kBitmapMismatch, "ERROR_VHD_BITMAP_MISMATCH",
     "a sector bitmap does not match its block"},
    {errors::kParentVhdNotFound, "ERROR_VHD_PARENT_VHD_NOT_FOUND",
     "the parent disk of this differencing disk was not found"},
    {errors::kChildParentIdMismatch, "ERROR_VHD_CHILD_PARENT_ID_MISMATCH",
     "the parent disk's identifier does not match the one the child records"},
    {errors::kChildParentTimestampMismatch, "ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH",
     "the parent disk's time stamp does not match the one the child records"},
    {errors::kMetadataReadFailure, "ERROR_VHD_METADATA_READ_FAILURE",
     "the virtual disk's metadata could not be read"},
    {errors::kMetadataWriteFailure, "ERROR_VHD_METADATA_WRITE_FAILURE",
     "the virtual disk's metadata could not be written"},
    {errors::kInvalidSize, "ERROR_VHD_INVALID_SIZE", "the virtual disk's size is not valid"},
    {errors::kInvalidFileSize, "ERROR_VHD_INVALID_FILE_SIZE",
     "the virtual disk file's size is not valid"},
    {errors::kProviderNotFound, "ERROR_VIRTDISK_PROVIDER_NOT_FOUND",
     "no virtual disk provider handles this file"},
    {errors::kNotVirtualDisk, "ERROR_VIRTDISK_NOT_VIRTUAL_DISK",
     "the object is not a virtual disk (not a regular file, such as a FIFO or a device, or not "
     "backed by a virtual disk)"},
    {errors::kParentVhdAccessDenied, "ERROR_VHD_PARENT_VHD_ACCESS_DENIED",
     "access to the parent disk is denied"},
    {errors::kChildParentSizeMismatch, "ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH",
     "the parent disk's size does not match the child's"},
    {errors::kDifferencingChainCycleDetected, "ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED",
     "the chain of differencing disks has a cycle"},
    {errors::kDifferencingChainErrorInParent, "ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT",
     "a disk further down the chain of differencing disks has an error"},
    {errors::kVirtualDiskLimitation, "ERROR_VIRTUAL_DISK_LIMITATION",
     "the request exceeds a limit of virtual disks"},
    {errors::kInvalidType, "ERROR_VHD_INVALID_TYPE",
     "the disk is not of the type the request needs (a base disk has no parent)"},
    {errors::kInvalidState, "ERROR_VHD_INVALID_STATE",
     "the disk is not in a state that allows the request (for example it is attached)"},
    {errors::kUnsupportedDiskSectorSize, "ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE",
     "the disk's sector size is not supported"},
    {errors::kDiskAlreadyOwned, "ERROR_VIRTDISK_DISK_ALREADY_OWNED",
     "the disk is already owned by another user"},
    {errors::kDiskOnlineAndWritable, "ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE",
     "the disk is online and writable, so the request cannot be done now"},
    {errors::kResizeWouldTruncateData, "ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA",
     "the new size would cut off data the disk holds"},
    {errors::kNoParentLocation, "(no parent location)",
     "the differencing disk records no parent location"},
};

}  // namespace

const ErrorMeaning* FindErrorMeaning(uint32_t code) {
  for (const ErrorMeaning& entry : kMeanings) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

std::string DescribeError(uint32_t code) {
  const ErrorMeaning* meaning = FindErrorMeaning(code);
  return DescribeErrorCode(code) + ": " +
         (meaning != nullptr ? meaning->meaning : "no description is known for this code");
}

std::string DescribeErrorCode(uint32_t code) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "error %lu", static_cast<unsigned long>(code));
  std::string text = buffer;
  std::string labels;
  if (code >= 0x10000u) {
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(code));
    labels = buffer;
  }
  const ErrorMeaning* meaning = FindErrorMeaning(code);
  if (meaning != nullptr) {
    if (!labels.empty()) labels += ", ";
    labels += meaning->name;
  }
  if (!labels.empty()) text += " (" + labels + ")";
  return text;
}

const ErrorMeaning* AllErrorMeanings(size_t* count) {
  *count = sizeof kMeanings / sizeof kMeanings[0];
  return kMeanings;
}

}  // namespace ktvhd_tool
