#include "base/win32_error.h"

#include <errno.h>
#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/system.h"

namespace base {

namespace {

// True when the folder that would hold path exists as a folder (or the
// path has no folder part of its own).
bool ParentIsFolder(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return true;  // relative to the cwd
  std::string parent = path.substr(0, slash);
  if (parent.empty()) return true;  // the root
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD ErrorFromErrnoForPath(int err, const std::string& path) {
  if (err == ENOENT || err == ENOTDIR) {
    return ParentIsFolder(path) ? (err == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_DIRECTORY)
                                : ERROR_PATH_NOT_FOUND;
  }
  return ErrorFromErrno(err);
}

void SetLastErrorFromErrno(int err) { SetLastError(ErrorFromErrno(err)); }

}  // namespace base
