#include "cli/error_meanings.h"

#include <cstdio>

namespace ktvhd_tool {
namespace {

// Ascending by code, so the documentation lists them in order.
constexpr ErrorMeaning kMeanings[] = {
    {0, "ERROR_SUCCESS", "no error code was reported"},
    {1, "ERROR_INVALID_FUNCTION", "the function is not valid for this object"},
    {2, "ERROR_FILE_NOT_FOUND", "the file does not exist"},
    {3, "ERROR_PATH_NOT_FOUND", "a folder on the path does not exist or is not a folder"},
    {4, "ERROR_TOO_MANY_OPEN_FILES", "too many files are open"},
    {5, "ERROR_ACCESS_DENIED", "access is denied (permissions, or the object is a folder)"},
    {6, "ERROR_INVALID_HANDLE", "the handle is not valid"},
    {8, "ERROR_NOT_ENOUGH_MEMORY",
     "not enough memory, or the text does not fit its buffer (a link text of 520 bytes or "
     "more, as when the file is not a link)"},
    {13, "ERROR_INVALID_DATA", "the data is not valid"},
    {14, "ERROR_OUTOFMEMORY", "not enough memory"},
    {17, "ERROR_NOT_SAME_DEVICE", "the file cannot be moved to a different device"},
    {19, "ERROR_WRITE_PROTECT", "the medium is write-protected (a read-only file system)"},
    {21, "ERROR_NOT_READY", "the device is not ready (the disk is not attached)"},
    {22, "ERROR_BAD_COMMAND", "the device does not recognise the command"},
    {29, "ERROR_WRITE_FAULT", "the device cannot write (a short write)"},
    {30, "ERROR_READ_FAULT", "the device cannot read"},
    {31, "ERROR_GEN_FAILURE", "a device attached to the system is not functioning"},
    {32, "ERROR_SHARING_VIOLATION", "the file is in use by another opener"},
    {33, "ERROR_LOCK_VIOLATION", "part of the file is locked by another process"},
    {38, "ERROR_HANDLE_EOF", "the end of the file was reached"},
    {39, "ERROR_HANDLE_DISK_FULL", "the disk is full"},
    {50, "ERROR_NOT_SUPPORTED", "the request is not supported"},
    {55, "ERROR_DEV_NOT_EXIST", "the device does not exist (the disk is not attached)"},
    {80, "ERROR_FILE_EXISTS", "the file already exists"},
    {87, "ERROR_INVALID_PARAMETER", "a parameter is not valid"},
    {109, "ERROR_BROKEN_PIPE", "the pipe has been ended"},
    {111, "ERROR_BUFFER_OVERFLOW", "the file name is too long"},
    {112, "ERROR_DISK_FULL", "there is not enough space on the disk"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED", "the function is not implemented on this system"},
    {122, "ERROR_INSUFFICIENT_BUFFER", "the data area passed is too small"},
    {123, "ERROR_INVALID_NAME", "the file name, folder name or volume label is not valid"},
    {126, "ERROR_MOD_NOT_FOUND", "the module could not be found"},
    {127, "ERROR_PROC_NOT_FOUND", "the procedure could not be found"},
    {131, "ERROR_NEGATIVE_SEEK", "an attempt was made to move before the start of the file"},
    {145, "ERROR_DIR_NOT_EMPTY", "the folder is not empty"},
    {170, "ERROR_BUSY", "the resource is in use"},
    {183, "ERROR_ALREADY_EXISTS", "the file or folder already exists"},
    {206, "ERROR_FILENAME_EXCED_RANGE", "the file name or path is too long"},
    {222, "ERROR_BAD_FILE_TYPE",
     "the object is not a plain file (a FIFO, a socket, a device or a folder where a link file "
     "should be)"},
    {267, "ERROR_DIRECTORY", "the name is not a folder"},
    {534, "ERROR_ARITHMETIC_OVERFLOW", "the result is too large"},
    {995, "ERROR_OPERATION_ABORTED", "the operation was interrupted"},
    {996, "ERROR_IO_INCOMPLETE", "the asynchronous operation has not ended yet"},
    {997, "ERROR_IO_PENDING", "the operation goes on in the background"},
    {998, "ERROR_NOACCESS", "invalid access to a memory location"},
    {1117, "ERROR_IO_DEVICE", "an input/output error occurred on the device"},
    {1142, "ERROR_TOO_MANY_LINKS", "too many links"},
    {1167, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected"},
    {1168, "ERROR_NOT_FOUND", "the element was not found"},
    {1314, "ERROR_PRIVILEGE_NOT_HELD",
     "a required privilege is not held (run as administrator/root)"},
    {1392, "ERROR_FILE_CORRUPT", "the file or folder is corrupted and unreadable"},
    {1460, "ERROR_TIMEOUT", "the operation timed out"},
    {1705, "RPC_S_INVALID_STRING_UUID", "the identifier text is not valid"},
    {1784, "ERROR_INVALID_USER_BUFFER",
     "the supplied buffer is not valid (a text of 0 or more than 259 characters)"},
    {1921, "ERROR_CANT_RESOLVE_FILENAME", "the name cannot be resolved (too many symbolic links)"},
    {2404, "ERROR_DEVICE_IN_USE", "the device is in use"},
    {4390, "ERROR_NOT_A_REPARSE_POINT", "the file or folder is not a reparse point"},
    {4392, "ERROR_INVALID_REPARSE_DATA", "the reparse point data is not valid"},
    {4393, "ERROR_REPARSE_TAG_INVALID", "the reparse point tag is not valid"},
    {0xC03A0001u, "ERROR_VHD_DRIVE_FOOTER_MISSING",
     "the file has no virtual disk footer (it is not a VHD file)"},
    {0xC03A0002u, "ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH",
     "the virtual disk footer's checksum does not match"},
    {0xC03A0003u, "ERROR_VHD_DRIVE_FOOTER_CORRUPT", "the virtual disk footer is corrupt"},
    {0xC03A0004u, "ERROR_VHD_FORMAT_UNKNOWN", "the file is not in a known virtual disk format"},
    {0xC03A0005u, "ERROR_VHD_FORMAT_UNSUPPORTED_VERSION",
     "the virtual disk format version is not supported"},
    {0xC03A0006u, "ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH",
     "the dynamic disk header's checksum does not match"},
    {0xC03A0007u, "ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION",
     "the dynamic disk header version is not supported"},
    {0xC03A0008u, "ERROR_VHD_SPARSE_HEADER_CORRUPT", "the dynamic disk header is corrupt"},
    {0xC03A0009u, "ERROR_VHD_BLOCK_ALLOCATION_FAILURE",
     "a block of the virtual disk could not be allocated"},
    {0xC03A000Au, "ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT",
     "the virtual disk's block allocation table is corrupt"},
    {0xC03A000Bu, "ERROR_VHD_INVALID_BLOCK_SIZE", "the virtual disk's block size is not valid"},
    {0xC03A000Cu, "ERROR_VHD_BITMAP_MISMATCH", "a sector bitmap does not match its block"},
    {0xC03A000Du, "ERROR_VHD_PARENT_VHD_NOT_FOUND",
     "the parent disk of this differencing disk was not found"},
    {0xC03A000Eu, "ERROR_VHD_CHILD_PARENT_ID_MISMATCH",
     "the parent disk's identifier does not match the one the child records"},
    {0xC03A000Fu, "ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH",
     "the parent disk's time stamp does not match the one the child records"},
    {0xC03A0010u, "ERROR_VHD_METADATA_READ_FAILURE",
     "the virtual disk's metadata could not be read"},
    {0xC03A0011u, "ERROR_VHD_METADATA_WRITE_FAILURE",
     "the virtual disk's metadata could not be written"},
    {0xC03A0012u, "ERROR_VHD_INVALID_SIZE", "the virtual disk's size is not valid"},
    {0xC03A0013u, "ERROR_VHD_INVALID_FILE_SIZE", "the virtual disk file's size is not valid"},
    {0xC03A0014u, "ERROR_VIRTDISK_PROVIDER_NOT_FOUND",
     "no virtual disk provider handles this file"},
    {0xC03A0015u, "ERROR_VIRTDISK_NOT_VIRTUAL_DISK",
     "the object is not a virtual disk (not a regular file, such as a FIFO or a device, or not "
     "backed by a virtual disk)"},
    {0xC03A0016u, "ERROR_VHD_PARENT_VHD_ACCESS_DENIED", "access to the parent disk is denied"},
    {0xC03A0017u, "ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH",
     "the parent disk's size does not match the child's"},
    {0xC03A0018u, "ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED",
     "the chain of differencing disks has a cycle"},
    {0xC03A0019u, "ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT",
     "a disk further down the chain of differencing disks has an error"},
    {0xC03A001Au, "ERROR_VIRTUAL_DISK_LIMITATION", "the request exceeds a limit of virtual disks"},
    {0xC03A001Bu, "ERROR_VHD_INVALID_TYPE",
     "the disk is not of the type the request needs (a base disk has no parent)"},
    {0xC03A001Cu, "ERROR_VHD_INVALID_STATE",
     "the disk is not in a state that allows the request (for example it is attached)"},
    {0xC03A001Du, "ERROR_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE",
     "the disk's sector size is not supported"},
    {0xC03A001Eu, "ERROR_VIRTDISK_DISK_ALREADY_OWNED", "the disk is already owned by another user"},
    {0xC03A001Fu, "ERROR_VIRTDISK_DISK_ONLINE_AND_WRITABLE",
     "the disk is online and writable, so the request cannot be done now"},
    {0xC03A0025u, "ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA",
     "the new size would cut off data the disk holds"},
    {kNoParentLocation, "(no parent location)", "the differencing disk records no parent location"},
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
