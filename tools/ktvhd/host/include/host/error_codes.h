// The platform's error numbers that the tool explains: the last-error
// values and the virtual disk service's codes, as a Windows host reads them
// from GetLastError. The tool sees include/, which names none of them, so
// they are stated here once, each under the platform's name without ERROR_
// (and VHD_ or VIRTDISK_), as the engine names its statuses:
// ERROR_FILE_NOT_FOUND is errors::kFileNotFound. cli/error_meanings.cc
// puts every one into words; error_codes_check.cc, beside the platform's
// headers, holds each to the platform's number at build time, on both
// faces.
#pragma once

#include <cstdint>

namespace ktvhd_tool::errors {

inline constexpr uint32_t kSuccess = 0;                 // ERROR_SUCCESS
inline constexpr uint32_t kInvalidFunction = 1;         // ERROR_INVALID_FUNCTION
inline constexpr uint32_t kFileNotFound = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kPathNotFound = 3;            // ERROR_PATH_NOT_FOUND
inline constexpr uint32_t kTooManyOpenFiles = 4;        // ERROR_TOO_MANY_OPEN_FILES
inline constexpr uint32_t kAccessDenied = 5;            // ERROR_ACCESS_DENIED
inline constexpr uint32_t kInvalidHandle = 6;           // ERROR_INVALID_HANDLE
inline constexpr uint32_t kNotEnoughMemory = 8;         // ERROR_NOT_ENOUGH_MEMORY
inline constexpr uint32_t kInvalidData = 13;            // ERROR_INVALID_DATA
inline constexpr uint32_t kOutOfMemory = 14;            // ERROR_OUTOFMEMORY
inline constexpr uint32_t kNotSameDevice = 17;          // ERROR_NOT_SAME_DEVICE
inline constexpr uint32_t kWriteProtect = 19;           // ERROR_WRITE_PROTECT
inline constexpr uint32_t kNotReady = 21;               // ERROR_NOT_READY
inline constexpr uint32_t kBadCommand = 22;             // ERROR_BAD_COMMAND
inline constexpr uint32_t kWriteFault = 29;             // ERROR_WRITE_FAULT
inline constexpr uint32_t kReadFault = 30;              // ERROR_READ_FAULT
inline constexpr uint32_t kGenFailure = 31;             // ERROR_GEN_FAILURE
inline constexpr uint32_t kSharingViolation = 32;       // ERROR_SHARING_VIOLATION
inline constexpr uint32_t kLockViolation = 33;          // ERROR_LOCK_VIOLATION
inline constexpr uint32_t kHandleEof = 38;              // ERROR_HANDLE_EOF
inline constexpr uint32_t kHandleDiskFull = 39;         // ERROR_HANDLE_DISK_FULL
inline constexpr uint32_t kNotSupported = 50;           // ERROR_NOT_SUPPORTED
inline constexpr uint32_t kDevNotExist = 55;            // ERROR_DEV_NOT_EXIST
inline constexpr uint32_t kFileExists = 80;             // ERROR_FILE_EXISTS
inline constexpr uint32_t kInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kBrokenPipe = 109;            // ERROR_BROKEN_PIPE
inline constexpr uint32_t kBufferOverflow = 111;        // ERROR_BUFFER_OVERFLOW
inline constexpr uint32_t kDiskFull = 112;              // ERROR_DISK_FULL
inline constexpr uint32_t kCallNotImplemented = 120;    // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr uint32_t kInsufficientBuffer = 122;    // ERROR_INSUFFICIENT_BUFFER
inline constexpr uint32_t kInvalidName = 123;           // ERROR_INVALID_NAME
inline constexpr uint32_t kModNotFound = 126;           // ERROR_MOD_NOT_FOUND
inline constexpr uint32_t kProcNotFound = 127;          // ERROR_PROC_NOT_FOUND
inline constexpr uint32_t kNegativeSeek = 131;          // ERROR_NEGATIVE_SEEK
inline constexpr uint32_t kDirNotEmpty = 145;           // ERROR_DIR_NOT_EMPTY
inline constexpr uint32_t kBusy = 170;                  // ERROR_BUSY
inline constexpr uint32_t kAlreadyExists = 183;         // ERROR_ALREADY_EXISTS
inline constexpr uint32_t kFilenameExcedRange = 206;    // ERROR_FILENAME_EXCED_RANGE
inline constexpr uint32_t kBadFileType = 222;           // ERROR_BAD_FILE_TYPE
inline constexpr uint32_t kDirectory = 267;             // ERROR_DIRECTORY
inline constexpr uint32_t kArithmeticOverflow = 534;    // ERROR_ARITHMETIC_OVERFLOW
inline constexpr uint32_t kOperationAborted = 995;      // ERROR_OPERATION_ABORTED
inline constexpr uint32_t kIoIncomplete = 996;          // ERROR_IO_INCOMPLETE
inline constexpr uint32_t kIoPending = 997;             // ERROR_IO_PENDING
inline constexpr uint32_t kNoAccess = 998;              // ERROR_NOACCESS
inline constexpr uint32_t kIoDevice = 1117;             // ERROR_IO_DEVICE
inline constexpr uint32_t kTooManyLinks = 1142;         // ERROR_TOO_MANY_LINKS
inline constexpr uint32_t kDeviceNotConnected = 1167;   // ERROR_DEVICE_NOT_CONNECTED
inline constexpr uint32_t kNotFound = 1168;             // ERROR_NOT_FOUND
inline constexpr uint32_t kPrivilegeNotHeld = 1314;     // ERROR_PRIVILEGE_NOT_HELD
inline constexpr uint32_t kFileCorrupt = 1392;          // ERROR_FILE_CORRUPT
inline constexpr uint32_t kTimeout = 1460;              // ERROR_TIMEOUT
inline constexpr uint32_t kInvalidStringUuid = 1705;    // RPC_S_INVALID_STRING_UUID
inline constexpr uint32_t kInvalidUserBuffer = 1784;    // ERROR_INVALID_USER_BUFFER
inline constexpr uint32_t kCantResolveFilename = 1921;  // ERROR_CANT_RESOLVE_FILENAME
inline constexpr uint32_t kDeviceInUse = 2404;          // ERROR_DEVICE_IN_USE
inline constexpr uint32_t kNotAReparsePoint = 4390;     // ERROR_NOT_A_REPARSE_POINT
inline constexpr uint32_t kInvalidReparseData = 4392;   // ERROR_INVALID_REPARSE_DATA
inline constexpr uint32_t kReparseTagInvalid = 4393;    // ERROR_REPARSE_TAG_INVALID

// The virtual disk service's own family: 0xC03A0001 and up.
inline constexpr uint32_t kVirtualDiskFacility = 0xC03A0000u;
inline constexpr uint32_t kVirtualDiskFacilityMask = 0xFFFF0000u;
inline constexpr uint32_t kDriveFooterMissing = 0xC03A0001u;  // ERROR_VHD_DRIVE_FOOTER_MISSING
inline constexpr uint32_t kDriveFooterChecksumMismatch =
    0xC03A0002u;  // ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH
inline constexpr uint32_t kDriveFooterCorrupt = 0xC03A0003u;  // ERROR_VHD_DRIVE_FOOTER_CORRUPT
inline constexpr uint32_t kFormatUnknown = 0xC03A0004u;       // ERROR_VHD_FORMAT_UNKNOWN
inline constexpr uint32_t kFormatUnsupportedVersion =
    0xC03A0005u;  // ERROR_VHD_FORMAT_UNSUPPORTED_VERSION
inline constexpr uint32_t kSparseHeaderChecksumMismatch =
    0xC03A0006u;  // ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH
inline constexpr uint32_t kSparseHeaderUnsupportedVersion =
    0xC03A0007u;  // ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION
inline constexpr uint32_t kSparseHeaderCorrupt = 0xC03A0008u;  // ERROR_VHD_SPARSE_HEADER_CORRUPT
inline constexpr uint32_t kBlockAllocationFailure =
    0xC03A0009u;  // ERROR_VHD_BLOCK_ALLOCATION_FAILURE
inline constexpr uint32_t kBlockAllocationTableCorrupt =
    0xC03A000Au;  // ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT
inline constexpr uint32_t kInvalidBlockSize = 0xC03A000Bu;   // ERROR_VHD_INVALID_BLOCK_SIZE
inline constexpr uint32_t kBitmapMismatch = 0xC03A000Cu;     // ERROR_VHD_BITMAP_MISMATCH
inline constexpr uint32_t kParentVhdNotFound = 0xC03A000Du;  // ERROR_VHD_PARENT_VHD_NOT_FOUND
inline constexpr uint32_t kChildParentIdMismatch =
    0xC03A000Eu;  // ERROR_VHD_CHILD_PARENT_ID_MISMATCH
inline constexpr uint32_t kChildParentTimestampMismatch =
    0xC03A000Fu;  // ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH
inline constexpr uint32_t kMetadataReadFailure = 0xC03A0010u;   // ERROR_VHD_METADATA_READ_FAILURE
inline constexpr uint32_t kMetadataWriteFailure = 0xC03A0011u;  // ERROR_VHD_METADATA_WRITE_FAILURE
inline constexpr uint32_t kInvalidSize = 0xC03A0012u;           // ERROR_VHD_INVALID_SIZE
inline constexpr uint32_t kInvalidFileSize = 0xC03A0013u;       // ERROR_VHD_INVALID_FILE_SIZE
inline constexpr uint32_t kProviderNotFound = 0xC03A0014u;      // ERROR_VIRTDISK_PROVIDER_NOT_FOUND
inline constexpr uint32_t kNotVirtualDisk = 0xC03A0015u;        // ERROR_VIRTDISK_NOT_VIRTUAL_DISK
inline constexpr uint32_t kParentVhdAccessDenied =
    0xC03A0016u;  // ERROR_VHD_PARENT_VHD_ACCESS_DENIED
inline constexpr uint32_t kChildParentSizeMismatch =
    0xC03A0017u;  // ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH
inline constexpr uint32_t kDifferencingChainCycleDetected =
    0xC03A0018u;  // ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED
inline constexpr uint32_t kDifferencingChainErrorInParent =
    0xC03A0019u;  // ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT
inline constexpr uint32_t kVirtualDiskLimitation = 0xC03A001Au;  // ERROR_VIRTUAL_DISK_LIMITATION
inline constexpr uint32_t kInvalidType = 0xC03A001Bu;            // ERROR_VHD_INVALID_TYPE
inline constexpr uint32_t kInvalidState = 0xC03A001Cu;           // ERROR_VHD_INVALID_STATE
inline constexpr uint32_t kUnsupportedDiskSectorSize =
    0xC03A001Du;  // ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE
inline constexpr uint32_t kDiskAlreadyOwned = 0xC03A001Eu;  // ERROR_VIRTDISK_DISK_ALREADY_OWNED
inline constexpr uint32_t kDiskOnlineAndWritable =
    0xC03A001Fu;  // ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE
inline constexpr uint32_t kResizeWouldTruncateData =
    0xC03A0025u;  // ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA

// No platform code: what the library leaves when a differencing disk
// records no parent location at all.
inline constexpr uint32_t kNoParentLocation = 0xFFFFFFFFu;

}  // namespace ktvhd_tool::errors
