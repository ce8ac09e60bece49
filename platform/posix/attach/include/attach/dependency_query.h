// Which attachment, if any, stands behind a device or a file: the answer to
// the storage dependency query.
#pragma once

#include <string>

#include "attach/attachment_record.h"
#include "win32/types.h"

namespace attach {

struct Dependency {
  // The attachment's whole-disk device, "/dev/loopN".
  std::string disk_device;
  // The device the object itself is on or is: "/dev/loopN" or "/dev/loopNpM".
  std::string volume_device;
  AttachmentRecord record;
};

// fd is a block device (the disk or one of its partitions) or any file on a
// file system mounted from one. ERROR_VIRTDISK_NOT_VIRTUAL_DISK for anything
// that is not one of our attachments (a plain file, a loop device bound to a
// plain file, a device of another kind).
DWORD QueryDependency(int fd, Dependency* dependency);

// The mount point of the file system holding path (ending in '/'), and
// path below it (no leading '/'): root + relative == path.
void SplitAtHostVolume(const std::string& path, std::string* root, std::string* relative);

}  // namespace attach
