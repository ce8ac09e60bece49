// Holds the engine's statuses (vhd/status.h) to the platform's error
// numbers at build time, constant by constant, so that a service or an
// environment may hand an engine result on as the platform's code and back
// unchanged. Included by the POSIX service
// (platform/posix/virtdisk/engine_status.h) and by the Windows engine
// environment, each after its face's win32/errors.h (the system's own on
// Windows).
#pragma once

#include "vhd/status.h"

// Every check here runs in the compiler: StatusCode turns an engine status into its number, and
// static_assert stops the build if that differs from the platform's constant, printing the
// constant's name. StatusCode and the statuses must therefore stay usable in constant expressions.
// The ERROR_ names must be defined before this point, since the only header included here is the
// engine's own. The list is kept by hand, so an engine status is held to its number only once it
// has a line here.
static_assert(vhd::StatusCode(vhd::kAccessDenied) == ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED");
// 183, not the 80 of ERROR_FILE_EXISTS. Callers that test for one do not catch the other, so the
// engine keeps a status for each and the two lines must not be swapped.
static_assert(vhd::StatusCode(vhd::kAlreadyExists) == ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS");
static_assert(vhd::StatusCode(vhd::kArithmeticOverflow) == ERROR_ARITHMETIC_OVERFLOW,
              "ERROR_ARITHMETIC_OVERFLOW");
static_assert(vhd::StatusCode(vhd::kBrokenPipe) == ERROR_BROKEN_PIPE, "ERROR_BROKEN_PIPE");
static_assert(vhd::StatusCode(vhd::kBusy) == ERROR_BUSY, "ERROR_BUSY");
static_assert(vhd::StatusCode(vhd::kCantResolveFilename) == ERROR_CANT_RESOLVE_FILENAME,
              "ERROR_CANT_RESOLVE_FILENAME");
static_assert(vhd::StatusCode(vhd::kDevNotExist) == ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST");
static_assert(vhd::StatusCode(vhd::kDirectory) == ERROR_DIRECTORY, "ERROR_DIRECTORY");
static_assert(vhd::StatusCode(vhd::kDirNotEmpty) == ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY");
// 112. ERROR_HANDLE_DISK_FULL below is a separate code, 39, with its own engine status; a caller
// that handles a full disk has to test for both.
static_assert(vhd::StatusCode(vhd::kDiskFull) == ERROR_DISK_FULL, "ERROR_DISK_FULL");
static_assert(vhd::StatusCode(vhd::kFilenameExcedRange) == ERROR_FILENAME_EXCED_RANGE,
              "ERROR_FILENAME_EXCED_RANGE");
static_assert(vhd::StatusCode(vhd::kFileCorrupt) == ERROR_FILE_CORRUPT, "ERROR_FILE_CORRUPT");
static_assert(vhd::StatusCode(vhd::kFileExists) == ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS");
// 2, for a missing file, while a missing folder on the way to it is ERROR_PATH_NOT_FOUND, 3. The
// two stay apart so that the distinction survives the conversion.
static_assert(vhd::StatusCode(vhd::kFileNotFound) == ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND");
static_assert(vhd::StatusCode(vhd::kGenFailure) == ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE");
static_assert(vhd::StatusCode(vhd::kHandleDiskFull) == ERROR_HANDLE_DISK_FULL,
              "ERROR_HANDLE_DISK_FULL");
// 38. Reading past the end is an error number like the others here, not a success with a count of
// zero, so a caller that expects the end must test for it by name.
static_assert(vhd::StatusCode(vhd::kHandleEof) == ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF");
static_assert(vhd::StatusCode(vhd::kInvalidData) == ERROR_INVALID_DATA, "ERROR_INVALID_DATA");
static_assert(vhd::StatusCode(vhd::kInvalidHandle) == ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE");
static_assert(vhd::StatusCode(vhd::kInvalidName) == ERROR_INVALID_NAME, "ERROR_INVALID_NAME");
static_assert(vhd::StatusCode(vhd::kInvalidParameter) == ERROR_INVALID_PARAMETER,
              "ERROR_INVALID_PARAMETER");
static_assert(vhd::StatusCode(vhd::kIoDevice) == ERROR_IO_DEVICE, "ERROR_IO_DEVICE");
static_assert(vhd::StatusCode(vhd::kLockViolation) == ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION");
// The platform spells this one without an underscore. It is 998, for a bad memory address, and has
// nothing to do with ERROR_ACCESS_DENIED, which is 5 and belongs to kAccessDenied.
static_assert(vhd::StatusCode(vhd::kNoAccess) == ERROR_NOACCESS, "ERROR_NOACCESS");
static_assert(vhd::StatusCode(vhd::kNotEnoughMemory) == ERROR_NOT_ENOUGH_MEMORY,
              "ERROR_NOT_ENOUGH_MEMORY");
static_assert(vhd::StatusCode(vhd::kNotSameDevice) == ERROR_NOT_SAME_DEVICE,
              "ERROR_NOT_SAME_DEVICE");
static_assert(vhd::StatusCode(vhd::kNotSupported) == ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED");
static_assert(vhd::StatusCode(vhd::kOperationAborted) == ERROR_OPERATION_ABORTED,
              "ERROR_OPERATION_ABORTED");
// 14, while ERROR_NOT_ENOUGH_MEMORY is 8. Both report failed allocations, and each has its own
// engine status, so neither may be folded into the other without changing what callers see.
static_assert(vhd::StatusCode(vhd::kOutOfMemory) == ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY");
static_assert(vhd::StatusCode(vhd::kPathNotFound) == ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND");
static_assert(vhd::StatusCode(vhd::kReadFault) == ERROR_READ_FAULT, "ERROR_READ_FAULT");
// 32, for a conflict over a whole open file; ERROR_LOCK_VIOLATION, 33, is for a locked range
// within one.
static_assert(vhd::StatusCode(vhd::kSharingViolation) == ERROR_SHARING_VIOLATION,
              "ERROR_SHARING_VIOLATION");
// Zero on both sides. This is the line that lets a converted result be tested against
// ERROR_SUCCESS, as code that returns a DWORD does throughout.
static_assert(vhd::StatusCode(vhd::kOk) == ERROR_SUCCESS, "ERROR_SUCCESS");
// 1460, the error code, not the 258 that a wait function returns as WAIT_TIMEOUT.
static_assert(vhd::StatusCode(vhd::kTimeout) == ERROR_TIMEOUT, "ERROR_TIMEOUT");
static_assert(vhd::StatusCode(vhd::kTooManyLinks) == ERROR_TOO_MANY_LINKS, "ERROR_TOO_MANY_LINKS");
static_assert(vhd::StatusCode(vhd::kTooManyOpenFiles) == ERROR_TOO_MANY_OPEN_FILES,
              "ERROR_TOO_MANY_OPEN_FILES");
static_assert(vhd::StatusCode(vhd::kWriteFault) == ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT");
static_assert(vhd::StatusCode(vhd::kWriteProtect) == ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT");
// From here on the numbers are the virtual disk codes, which have the top bit set: this one is
// 0xC03A000C. They need all 32 bits unsigned, so a result kept in a narrower type, or compared as
// a signed number, no longer matches its constant.
static_assert(vhd::StatusCode(vhd::kBitmapMismatch) == ERROR_VHD_BITMAP_MISMATCH,
              "ERROR_VHD_BITMAP_MISMATCH");
static_assert(vhd::StatusCode(vhd::kBlockAllocationFailure) == ERROR_VHD_BLOCK_ALLOCATION_FAILURE,
              "ERROR_VHD_BLOCK_ALLOCATION_FAILURE");
static_assert(vhd::StatusCode(vhd::kBlockAllocationTableCorrupt) ==
                  ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT,
              "ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT");
static_assert(vhd::StatusCode(vhd::kChildParentIdMismatch) == ERROR_VHD_CHILD_PARENT_ID_MISMATCH,
              "ERROR_VHD_CHILD_PARENT_ID_MISMATCH");
static_assert(vhd::StatusCode(vhd::kChildParentSizeMismatch) ==
                  ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH,
              "ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH");
static_assert(vhd::StatusCode(vhd::kDifferencingChainCycleDetected) ==
                  ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED,
              "ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED");
static_assert(vhd::StatusCode(vhd::kDifferencingChainErrorInParent) ==
                  ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT,
              "ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT");
static_assert(vhd::StatusCode(vhd::kDriveFooterChecksumMismatch) ==
                  ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH,
              "ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH");
static_assert(vhd::StatusCode(vhd::kDriveFooterCorrupt) == ERROR_VHD_DRIVE_FOOTER_CORRUPT,
              "ERROR_VHD_DRIVE_FOOTER_CORRUPT");
static_assert(vhd::StatusCode(vhd::kDriveFooterMissing) == ERROR_VHD_DRIVE_FOOTER_MISSING,
              "ERROR_VHD_DRIVE_FOOTER_MISSING");
static_assert(vhd::StatusCode(vhd::kFormatUnknown) == ERROR_VHD_FORMAT_UNKNOWN,
              "ERROR_VHD_FORMAT_UNKNOWN");
static_assert(vhd::StatusCode(vhd::kFormatUnsupportedVersion) ==
                  ERROR_VHD_FORMAT_UNSUPPORTED_VERSION,
              "ERROR_VHD_FORMAT_UNSUPPORTED_VERSION");
static_assert(vhd::StatusCode(vhd::kInvalidBlockSize) == ERROR_VHD_INVALID_BLOCK_SIZE,
              "ERROR_VHD_INVALID_BLOCK_SIZE");
static_assert(vhd::StatusCode(vhd::kInvalidFileSize) == ERROR_VHD_INVALID_FILE_SIZE,
              "ERROR_VHD_INVALID_FILE_SIZE");
// The engine's name has no VHD in it, but the platform's does. The same holds for the other
// virtual disk statuses here whose engine names begin with kInvalid, unlike kInvalidData or
// kInvalidParameter above, which pair with the general codes.
static_assert(vhd::StatusCode(vhd::kInvalidSize) == ERROR_VHD_INVALID_SIZE,
              "ERROR_VHD_INVALID_SIZE");
// The platform also has a general ERROR_INVALID_STATE with a different number, so pairing this
// status by name alone would pick the wrong constant.
static_assert(vhd::StatusCode(vhd::kInvalidState) == ERROR_VHD_INVALID_STATE,
              "ERROR_VHD_INVALID_STATE");
static_assert(vhd::StatusCode(vhd::kInvalidType) == ERROR_VHD_INVALID_TYPE,
              "ERROR_VHD_INVALID_TYPE");
// Kept apart from ERROR_ACCESS_DENIED so that a caller can tell a refused parent from a refusal on
// the disk it named itself. kParentVhdNotFound is likewise kept apart from kFileNotFound.
static_assert(vhd::StatusCode(vhd::kParentVhdAccessDenied) == ERROR_VHD_PARENT_VHD_ACCESS_DENIED,
              "ERROR_VHD_PARENT_VHD_ACCESS_DENIED");
static_assert(vhd::StatusCode(vhd::kParentVhdNotFound) == ERROR_VHD_PARENT_VHD_NOT_FOUND,
              "ERROR_VHD_PARENT_VHD_NOT_FOUND");
static_assert(vhd::StatusCode(vhd::kResizeWouldTruncateData) ==
                  ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA,
              "ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA");
static_assert(vhd::StatusCode(vhd::kSparseHeaderChecksumMismatch) ==
                  ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH,
              "ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH");
static_assert(vhd::StatusCode(vhd::kSparseHeaderCorrupt) == ERROR_VHD_SPARSE_HEADER_CORRUPT,
              "ERROR_VHD_SPARSE_HEADER_CORRUPT");
static_assert(vhd::StatusCode(vhd::kSparseHeaderUnsupportedVersion) ==
                  ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION,
              "ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION");
// The prefix changes to VIRTDISK here and to VIRTUAL_DISK on the next check, though both numbers
// lie in the same 0xC03A range as the VHD codes.
static_assert(vhd::StatusCode(vhd::kNotVirtualDisk) == ERROR_VIRTDISK_NOT_VIRTUAL_DISK,
              "ERROR_VIRTDISK_NOT_VIRTUAL_DISK");
static_assert(vhd::StatusCode(vhd::kVirtualDiskLimitation) == ERROR_VIRTUAL_DISK_LIMITATION,
              "ERROR_VIRTUAL_DISK_LIMITATION");
