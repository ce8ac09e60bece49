#include "attach/dependency_query.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "attach/loop_device.h"
#include "attach/state_dir.h"
#include "win32/errors.h"

namespace ktattach {

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "/a/b" -> "/a", "/a" -> "/", "/" -> "".
std::string ParentFolder(const std::string& path) {
  if (path == "/" || path.empty()) return std::string();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The state directory a loop's backing file belongs to:
// "<root>/<key>/disk" -> "<root>/<key>".
bool StateDirOfBackingFile(const std::string& backing, std::string* dir) {
  const std::string prefix = std::string(kStateRoot) + "/";
  static const std::string kSuffix = "/disk";
  if (backing.size() <= prefix.size() + kSuffix.size() ||
      backing.compare(0, prefix.size(), prefix) != 0 ||
      backing.compare(backing.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  std::string key = backing.substr(prefix.size(), backing.size() - prefix.size() - kSuffix.size());
  if (key.find('/') != std::string::npos) return false;
  *dir = prefix + key;
  return true;
}

}  // namespace

DWORD QueryDependency(int fd, Dependency* dependency) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  // A device stands for itself; any other file for the device its file
  // system was mounted from.
  const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  const std::string link = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device));
  char real[PATH_MAX];
  if (realpath(link.c_str(), real) == nullptr) return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  std::string node = real;
  const std::string volume_name = BaseName(node);
  if (Exists(node + "/partition")) node = FolderOf(node);
  int index = 0;
  if (!ParseLoopDevicePath("/dev/" + BaseName(node), &index)) return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  std::string backing, dir;
  if (!LoopBackingFile(index, &backing) || !StateDirOfBackingFile(backing, &dir)) {
    return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  }
  StateDir state(dir);
  if (!ReadAttachmentRecord(state.record_path(), &dependency->record) ||
      dependency->record.device != LoopDevicePath(index)) {
    return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
  }
  dependency->disk_device = LoopDevicePath(index);
  dependency->volume_device = "/dev/" + volume_name;
  return ERROR_SUCCESS;
}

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

}  // namespace ktattach
