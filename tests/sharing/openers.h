// The ways a disk's files get opened, for the tests of share modes across
// openers: the virtual disk service (the engine's opens, merge, compaction),
// the library's link writer, CreateFileW and DeleteFileW, and qemu's tools.
// Each opens its file and keeps it open until the returned holder goes, in
// this process or in another one.
#pragma once

#include <memory>
#include <string>

#include "ktvhd_platform.h"

namespace sharing_test {

enum class Opener {
  kDiskForWriting,      // OpenVirtualDisk for all access: the disk written, its parent read
  kDiskForReading,      // OpenVirtualDisk for reading: every level read
  kMerge,               // MergeVirtualDisk of the disk into its parent (done at once)
  kCompact,             // CompactVirtualDisk (done at once)
  kMakeLink,            // MakeLink(path, "x", 0): overwrites the file (done at once)
  kReader,              // CreateFileW read, sharing read
  kReaderSharingWrite,  // CreateFileW read, sharing read and write
  kWriter,              // CreateFileW read and write, sharing read
  kTruncate,            // CreateFileW write, sharing all, TRUNCATE_EXISTING (done at once)
  kDelete,              // DeleteFileW (done at once)
  kQemuWriter,          // qemu-io -f vpc: qemu's tools open for writing
  kQemuReader,          // qemu-io -r -f vpc: qemu's tools open for reading
};

std::string NameOf(Opener opener);
bool OpenerNamed(const std::string& name, Opener* opener);
bool IsQemu(Opener opener);

// Empty when qemu-io can be run; else why not, for GTEST_SKIP.
std::string QemuUnavailableReason();

// Something held open until destroyed.
class Held {
 public:
  virtual ~Held() = default;
};

// Opens path the opener's way in this process (qemu's in a qemu-io
// process), leaving it open in *held. Returns 0 or the error: the
// platform's code, or ERROR_SHARING_VIOLATION when qemu reported it could
// not get its lock. *detail says more about a failure.
DWORD OpenHere(Opener opener, const std::string& path, std::unique_ptr<Held>* held,
               std::string* detail);

// The same in a process of its own (the helper program share_opener).
DWORD OpenInAnotherProcess(Opener opener, const std::string& path, std::unique_ptr<Held>* held,
                           std::string* detail);

}  // namespace sharing_test
