/*
 * Finds the attached disk that an open file or device lies on, and splits a path at the mount it
 * lives under. The query goes from device number to loop device, to backing file, to state
 * directory, to live attachment.
 */
#include "attach/dependency_query.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "attach/attach_client.h"
#include "attach/loop_device.h"
#include "attach/state_dir.h"
#include "win32/errors.h"

namespace attach {

namespace {

// "/a/b" -> "/a", "/a" -> "/", "/" -> "".
std::string ParentFolder(const std::string& path) {
  if (path == "/" || path.empty()) return std::string();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

DWORD QueryDependency(int fd, Dependency* dependency) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  // A device stands for itself; any other file for the device its file
  // system was mounted from.
  const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  int index = 0;
  std::string volume_name, backing;
  StateDir dir("");
  dev_t image_dev;
  ino_t image_ino;
  // The order matters: each call fills what the next one needs. The last test refuses a second
  // loop device bound to the same file, since the record names only one. By then the record is
  // already filled, so callers must go by the returned code.
  if (!LoopOfBlockDevice(device, &index, &volume_name) || !LoopBackingFile(index, &backing) ||
      !StateDir::ForDiskFile(kStateRoot, backing, &dir) || !dir.Identity(&image_dev, &image_ino) ||
      FindAttachment(image_dev, image_ino, &dependency->record) != ERROR_SUCCESS ||
      dependency->record.device != LoopDevicePath(index)) {
    return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  }
  dependency->disk_device = LoopDevicePath(index);
  dependency->volume_device = "/dev/" + volume_name;
  return ERROR_SUCCESS;
}

// With a file system mounted at /mnt, "/mnt/a/b.vhd" gives "/mnt/" and "a/b.vhd". If the path
// cannot be examined, the root is "/".
void SplitAtHostVolume(const std::string& path, std::string* root, std::string* relative) {
  struct stat st;
  std::string top = "/";
  if (stat(path.c_str(), &st) == 0) {
    // The highest folder on the way up that is still on the file's device.
    top = ParentFolder(path);
    for (std::string folder = ParentFolder(top); !folder.empty(); folder = ParentFolder(folder)) {
      struct stat up;
      if (stat(folder.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
      top = folder;
    }
    if (top.empty()) top = "/";
  }
  *root = top == "/" ? top : top + "/";
  *relative = path.compare(0, root->size(), *root) == 0 ? path.substr(root->size()) : path;
}

}  // namespace attach
