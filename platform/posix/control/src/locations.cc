/*
 * Works out where a server's control sockets live on disk and finds those that are there.
 * ServingFolderFor picks a folder from the user id and the runtime directory, and a socket in it
 * is named by a pid plus a fixed suffix. The finders read those names back, so the naming in
 * ServingSocketPath and the parsing in ServingSocketsIn must change together. A folder is listed
 * only after FolderIsTrusted has passed it. No state is kept between calls: each one looks at the
 * file system anew.
 */
#include "control/locations.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "vhd/status.h"

namespace control {
namespace {

constexpr char kRootServingFolder[] = "/run/ktvhd-serve";
constexpr char kUserRuntimeRoot[] = "/run/user";
constexpr char kTemporaryPrefix[] = "ktvhd-serve-";

// Takes 1 to 10 digits; 4294967295, the largest 32-bit value, has ten.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A folder that can't be opened gives an empty list, the same as an empty folder. Names starting
// with a dot are skipped, which also drops "." and "..".
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// The text must be longer than the suffix, so a name that is nothing but the suffix doesn't match.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string AttachmentSocketPath(const std::string& state_dir) {
  return state_dir + "/" + kAttachmentSocketName;
}

// With uid 1000 and "/run/user/1000" this gives "/run/user/1000/ktvhd-serve"; with the variable
// unset, empty or relative it gives "/tmp/ktvhd-serve-1000". Root ignores the variable.
std::string ServingFolderFor(uid_t uid, const char* xdg_runtime_dir) {
  if (uid == 0) return kRootServingFolder;
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    return std::string(xdg_runtime_dir) + "/ktvhd-serve";
  }
  return "/tmp/" + std::string(kTemporaryPrefix) + std::to_string(uid);
}

std::string ServingFolder() { return ServingFolderFor(geteuid(), getenv("XDG_RUNTIME_DIR")); }

std::string ServingSocketPath(const std::string& folder, pid_t pid) {
  return folder + "/" + std::to_string(pid) + kServingSocketSuffix;
}

vhd::Status EnsurePrivateFolder(const std::string& path) {
  // A folder that already exists is no error here, but it must still pass the checks below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return vhd::StatusFromErrno(errno);
  struct stat info;
  // lstat doesn't follow a symbolic link, so a link to a directory fails S_ISDIR. Mode 0700 passes
  // the 077 mask, 0750 doesn't.
  if (lstat(path.c_str(), &info) != 0) return vhd::StatusFromErrno(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return vhd::kAccessDenied;
  }
  return vhd::kOk;
}

// Looser than EnsurePrivateFolder: root may own the folder too, and others may read it but not
// write to it. Mode 0755 passes, 0775 fails.
bool FolderIsTrusted(const std::string& path, uid_t owner) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_uid == 0 || info.st_uid == owner) && (info.st_mode & 022) == 0;
}

std::vector<std::string> ServingSocketsIn(const std::string& folder, uid_t owner) {
  std::vector<std::string> sockets;
  if (!FolderIsTrusted(folder, owner)) return sockets;
  for (const std::string& name : Entries(folder)) {
    if (!EndsWith(name, kServingSocketSuffix)) continue;
    // sizeof counts the suffix's closing null, hence the minus one.
    const std::string pid = name.substr(0, name.size() - (sizeof(kServingSocketSuffix) - 1));
    if (AllDigits(pid)) sockets.push_back(folder + "/" + name);
  }
  return sockets;
}

// Signal 0 delivers nothing and just tests whether the process exists. Failing with EPERM means it
// exists under another user, so ESRCH alone counts as ended. errno is read before lstat can change
// it.
void RemoveEndedServersSockets(const std::string& folder) {
  for (const std::string& socket : ServingSocketsIn(folder, geteuid())) {
    const size_t slash = socket.rfind('/');
    const std::string name = socket.substr(slash + 1);
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    struct stat info;
    // Only sockets, and only when no process has that number now.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH && lstat(socket.c_str(), &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
      unlink(socket.c_str());
    }
  }
}

std::vector<std::string> ServingSockets() {
  const uid_t self = geteuid();
  std::vector<std::string> sockets = ServingSocketsIn(ServingFolder(), self);
  if (self != 0) return sockets;
  // Root may ask every user's server; each folder counts only when the
  // user it is named for owns it (and so could have made it).
  auto add_user_folder = [&sockets](const std::string& folder, const std::string& uid_text) {
    if (!AllDigits(uid_text)) return;
    const uid_t uid = static_cast<uid_t>(std::strtoul(uid_text.c_str(), nullptr, 10));
    struct stat info;
    // Uid 0 is skipped because root's own folder was listed first. The owner must be this very
    // uid, which is stricter than FolderIsTrusted, where root would pass as well.
    if (uid == 0 || lstat(folder.c_str(), &info) != 0 || info.st_uid != uid) return;
    for (std::string& socket : ServingSocketsIn(folder, uid)) sockets.push_back(std::move(socket));
  };
  for (const std::string& uid : Entries(kUserRuntimeRoot)) {
    add_user_folder(std::string(kUserRuntimeRoot) + "/" + uid + "/ktvhd-serve", uid);
  }
  for (const std::string& name : Entries("/tmp")) {
    // For "ktvhd-serve-1000" the rest after the prefix, "1000", becomes the uid text.
    if (name.compare(0, sizeof(kTemporaryPrefix) - 1, kTemporaryPrefix) != 0) continue;
    add_user_folder("/tmp/" + name, name.substr(sizeof(kTemporaryPrefix) - 1));
  }
  return sockets;
}

}  // namespace control
