// The object behind a HANDLE from CreateFileW. Other platform libraries that
// are handed such a handle (a device path opened as a file, for one) reach
// its descriptor through LookupHandleAs<FileObject>.
#pragma once

#include <string>

#include "base/handle_table.h"
#include "base/share_mode.h"
#include "base/unique_fd.h"

namespace base {

class KTVHD_PLATFORM_API FileObject final : public HandleObject {
 public:
  enum class Kind {
    kFile,          // a regular file or a device
    kDirectory,     // opened with FILE_FLAG_BACKUP_SEMANTICS
    kSymbolicLink,  // the link itself (FILE_FLAG_OPEN_REPARSE_POINT); O_PATH
  };

  // lock_fd carries this open's share-mode locks; it may be invalid when
  // the open takes no part in share checks, or be the same as fd (then it
  // is not closed twice).
  FileObject(Kind kind, base::UniqueFd fd, base::UniqueFd lock_fd, AccessKinds access,
             DWORD desired_access, std::string path);
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  Kind kind() const { return kind_; }
  // Owned by the object: never close it.
  int descriptor() const { return fd_.get(); }
  AccessKinds access() const { return access_; }
  DWORD desired_access() const { return desired_access_; }
  // The path as it was opened (UTF-8, not made full).
  const std::string& path() const { return path_; }

 private:
  Kind kind_;
  base::UniqueFd fd_;
  base::UniqueFd lock_fd_;
  AccessKinds access_;
  DWORD desired_access_;
  std::string path_;
};

}  // namespace base
