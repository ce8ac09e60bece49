// The engine's results. Their numbers are the platform's error numbers
// (the values a Windows caller reads from GetLastError and from the virtual
// disk service), so that the service hands an engine result on unchanged:
// 0 for success, the virtual disk family (0xC03A....) for format problems,
// an errno's platform number for a failed file call. The engine states the
// numbers itself and sees no platform header; each name is the platform's
// without ERROR_ (and without VHD_ or VIRTDISK_): ERROR_VHD_INVALID_SIZE is
// kInvalidSize, ERROR_SUCCESS is kOk. An environment may return any other
// platform number as a Status (Status{code}); the engine passes it on.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace vhd {

enum class Status : uint32_t {};

constexpr uint32_t StatusCode(Status status) { return static_cast<uint32_t>(status); }

inline constexpr Status kOk{0};

inline constexpr Status kFileNotFound{2};            // ERROR_FILE_NOT_FOUND
inline constexpr Status kPathNotFound{3};            // ERROR_PATH_NOT_FOUND
inline constexpr Status kTooManyOpenFiles{4};        // ERROR_TOO_MANY_OPEN_FILES
inline constexpr Status kAccessDenied{5};            // ERROR_ACCESS_DENIED
inline constexpr Status kInvalidHandle{6};           // ERROR_INVALID_HANDLE
inline constexpr Status kNotEnoughMemory{8};         // ERROR_NOT_ENOUGH_MEMORY
inline constexpr Status kInvalidData{13};            // ERROR_INVALID_DATA
inline constexpr Status kOutOfMemory{14};            // ERROR_OUTOFMEMORY
inline constexpr Status kNotSameDevice{17};          // ERROR_NOT_SAME_DEVICE
inline constexpr Status kWriteProtect{19};           // ERROR_WRITE_PROTECT
inline constexpr Status kWriteFault{29};             // ERROR_WRITE_FAULT
inline constexpr Status kReadFault{30};              // ERROR_READ_FAULT
inline constexpr Status kGenFailure{31};             // ERROR_GEN_FAILURE
inline constexpr Status kSharingViolation{32};       // ERROR_SHARING_VIOLATION
inline constexpr Status kLockViolation{33};          // ERROR_LOCK_VIOLATION
inline constexpr Status kHandleEof{38};              // ERROR_HANDLE_EOF
inline constexpr Status kHandleDiskFull{39};         // ERROR_HANDLE_DISK_FULL
inline constexpr Status kNotSupported{50};           // ERROR_NOT_SUPPORTED
inline constexpr Status kDevNotExist{55};            // ERROR_DEV_NOT_EXIST
inline constexpr Status kFileExists{80};             // ERROR_FILE_EXISTS
inline constexpr Status kInvalidParameter{87};       // ERROR_INVALID_PARAMETER
inline constexpr Status kBrokenPipe{109};            // ERROR_BROKEN_PIPE
inline constexpr Status kDiskFull{112};              // ERROR_DISK_FULL
inline constexpr Status kInvalidName{123};           // ERROR_INVALID_NAME
inline constexpr Status kDirNotEmpty{145};           // ERROR_DIR_NOT_EMPTY
inline constexpr Status kBusy{170};                  // ERROR_BUSY
inline constexpr Status kAlreadyExists{183};         // ERROR_ALREADY_EXISTS
inline constexpr Status kFilenameExcedRange{206};    // ERROR_FILENAME_EXCED_RANGE
inline constexpr Status kDirectory{267};             // ERROR_DIRECTORY
inline constexpr Status kArithmeticOverflow{534};    // ERROR_ARITHMETIC_OVERFLOW
inline constexpr Status kOperationAborted{995};      // ERROR_OPERATION_ABORTED
inline constexpr Status kNoAccess{998};              // ERROR_NOACCESS
inline constexpr Status kIoDevice{1117};             // ERROR_IO_DEVICE
inline constexpr Status kTooManyLinks{1142};         // ERROR_TOO_MANY_LINKS
inline constexpr Status kFileCorrupt{1392};          // ERROR_FILE_CORRUPT
inline constexpr Status kTimeout{1460};              // ERROR_TIMEOUT
inline constexpr Status kCantResolveFilename{1921};  // ERROR_CANT_RESOLVE_FILENAME

// The virtual disk family.
inline constexpr Status kDriveFooterMissing{0xC03A0001u};  // ERROR_VHD_DRIVE_FOOTER_MISSING
inline constexpr Status kDriveFooterChecksumMismatch{
    0xC03A0002u};  // ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH
inline constexpr Status kDriveFooterCorrupt{0xC03A0003u};  // ERROR_VHD_DRIVE_FOOTER_CORRUPT
inline constexpr Status kFormatUnknown{0xC03A0004u};       // ERROR_VHD_FORMAT_UNKNOWN
inline constexpr Status kFormatUnsupportedVersion{
    0xC03A0005u};  // ERROR_VHD_FORMAT_UNSUPPORTED_VERSION
inline constexpr Status kSparseHeaderChecksumMismatch{
    0xC03A0006u};  // ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH
inline constexpr Status kSparseHeaderUnsupportedVersion{
    0xC03A0007u};  // ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION
inline constexpr Status kSparseHeaderCorrupt{0xC03A0008u};     // ERROR_VHD_SPARSE_HEADER_CORRUPT
inline constexpr Status kBlockAllocationFailure{0xC03A0009u};  // ERROR_VHD_BLOCK_ALLOCATION_FAILURE
inline constexpr Status kBlockAllocationTableCorrupt{
    0xC03A000Au};                                        // ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT
inline constexpr Status kInvalidBlockSize{0xC03A000Bu};  // ERROR_VHD_INVALID_BLOCK_SIZE
inline constexpr Status kBitmapMismatch{0xC03A000Cu};    // ERROR_VHD_BITMAP_MISMATCH
inline constexpr Status kParentVhdNotFound{0xC03A000Du};      // ERROR_VHD_PARENT_VHD_NOT_FOUND
inline constexpr Status kChildParentIdMismatch{0xC03A000Eu};  // ERROR_VHD_CHILD_PARENT_ID_MISMATCH
inline constexpr Status kInvalidSize{0xC03A0012u};            // ERROR_VHD_INVALID_SIZE
inline constexpr Status kInvalidFileSize{0xC03A0013u};        // ERROR_VHD_INVALID_FILE_SIZE
inline constexpr Status kNotVirtualDisk{0xC03A0015u};         // ERROR_VIRTDISK_NOT_VIRTUAL_DISK
inline constexpr Status kParentVhdAccessDenied{0xC03A0016u};  // ERROR_VHD_PARENT_VHD_ACCESS_DENIED
inline constexpr Status kChildParentSizeMismatch{
    0xC03A0017u};  // ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH
inline constexpr Status kDifferencingChainCycleDetected{
    0xC03A0018u};  // ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED
inline constexpr Status kDifferencingChainErrorInParent{
    0xC03A0019u};  // ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT
inline constexpr Status kVirtualDiskLimitation{0xC03A001Au};  // ERROR_VIRTUAL_DISK_LIMITATION
inline constexpr Status kInvalidType{0xC03A001Bu};            // ERROR_VHD_INVALID_TYPE
inline constexpr Status kInvalidState{0xC03A001Cu};           // ERROR_VHD_INVALID_STATE
inline constexpr Status kResizeWouldTruncateData{
    0xC03A0025u};  // ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA

// The status for a failed file call's errno: the platform's number for it
// (ENOENT kFileNotFound, EACCES kAccessDenied, ENOSPC kDiskFull, ...;
// kGenFailure for one the table does not know). 0 is kOk.
Status StatusFromErrno(int err);

// Writes the number, as the platform's code used to print.
std::ostream& operator<<(std::ostream& out, Status status);

}  // namespace vhd

// Returns from the enclosing function when expr yields a failure.
#define KTVHD_RETURN_IF_ERROR(expr)                        \
  do {                                                     \
    ::vhd::Status ktvhd_status_ = (expr);                  \
    if (ktvhd_status_ != ::vhd::kOk) return ktvhd_status_; \
  } while (0)
