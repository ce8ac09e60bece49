// The engine's view of storage: a small file interface and the few
// folder-level calls creation and parent resolution need; the files part of
// the engine's environment (env.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vhd/status.h"

namespace vhd {

enum class FileAccess { kReadOnly, kReadWrite };

// Cross-process image lock held on an open file: none, shared (readers,
// who refuse writers), or exclusive (the one writer, who admits no other
// writer and no reader that refuses writers).
enum class LockMode { kNone, kShared, kExclusive };

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

class File {
 public:
  virtual ~File() = default;

  // Reads exactly size bytes; kHandleEof when the file ends first.
  virtual Status ReadAt(uint64_t offset, void* data, size_t size) = 0;
  virtual Status WriteAt(uint64_t offset, const void* data, size_t size) = 0;
  // Writes size bytes of source, read from source_offset, at offset here:
  // what ReadAt on source and WriteAt here would do, and it fails the same
  // way (kHandleEof when source ends first). After a failure or a
  // crash, any part of the range may hold the copy, as after a failed
  // WriteAt. Within one file the two ranges must not overlap. This
  // version moves the bytes through a buffer in pieces; an
  // environment whose files the system can copy between overrides it so
  // that the data need not pass through the process.
  virtual Status CopyRangeFrom(File& source, uint64_t source_offset, uint64_t offset,
                               uint64_t size);
  // Where bytes that may not read as zeros lie at or after offset: the
  // first range [*begin, *end) from offset on that may hold data, every
  // byte of [offset, *begin) reading as zeros (a hole the file system
  // keeps). When only holes follow offset, *begin and *end are both the
  // file's size (or offset, past the end). A range may be reported in
  // parts: asking again from *end gives the next. This version knows of no
  // holes (everything from offset to the end may hold data); an
  // environment whose file system records them overrides it.
  virtual Status FindData(uint64_t offset, uint64_t* begin, uint64_t* end);
  // Makes every completed write (and size change) durable.
  virtual Status Sync() = 0;
  // A hint that the range was written in full and may go to the disk now,
  // so that a later Sync has less to wait for. Changes nothing a reader
  // sees and guarantees no durability.
  virtual void StartWriteback(uint64_t offset, uint64_t size) {
    (void)offset;
    (void)size;
  }
  virtual Status GetSize(uint64_t* size) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // Replaces the open's lock. Never waits for a holder: a conflicting lock
  // held through another open of the file, in this process or another,
  // gives kSharingViolation.
  virtual Status SetLock(LockMode mode) = 0;
  virtual Status GetIdentity(FileIdentity* identity) = 0;
  // Last modification, in seconds since the Unix epoch.
  virtual Status GetModificationTime(int64_t* unix_seconds) = 0;
  // The OS descriptor behind the file, or -1 when there is none.
  virtual int descriptor() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file, at once: a folder gives
  // kAccessDenied, anything else that is not a regular file (a FIFO,
  // a socket, a device) kNotVirtualDisk.
  virtual Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) = 0;
  // Creates a new, empty file for reading and writing; kFileExists
  // when the name is taken.
  virtual Status Create(const std::string& path, std::unique_ptr<File>* file) = 0;
  // Renames without ever replacing: kFileExists when `to` exists.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the folder's entries (creations, renames, removals) durable.
  virtual Status SyncFolder(const std::string& folder) = 0;
  // True in *exists when something (file, folder, link) has the name.
  virtual Status Exists(const std::string& path, bool* exists) = 0;
  // Absolute path with every symbolic link, "." and ".." resolved.
  virtual Status RealPath(const std::string& path, std::string* real) = 0;
  virtual Status CurrentFolder(std::string* folder) = 0;
};

}  // namespace vhd
