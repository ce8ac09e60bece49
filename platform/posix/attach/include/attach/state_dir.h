// Where attachments live between processes, and who may touch them.
//
//   /run/ktvhd/                    root's, mode 0700
//     <st_dev>-<st_ino>/           one per attached image, named by the identity of
//                                  the image's real path (both decimal), mode 0700
//       lock        flock'ed exclusively by the server for as long as it lives: the
//                   attachment's liveness. Whoever else takes it owns the directory,
//                   to set it up, tear it down, or clear what a dead server left.
//       disk        an empty regular file; the server's FUSE mount covers it and the
//                   loop device is bound to what the mount presents
//       attachment  the record (attachment_record.h), written once the device is ready
//       log         the server's output
//       layout      a read-only attachment's layout counters (layout_lock.h)
//       control     the server's control socket (control/): status, and merging a
//                   level below the top while attached
//
// An attacher takes the lock before it spawns the server and the server inherits
// that very open file description, so the lock never lapses between the two.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "win32/types.h"

namespace attach {

// The system's state root (an environment may name another, environment.h).
constexpr const char kStateRoot[] = "/run/ktvhd";

// "<st_dev>-<st_ino>".
std::string StateKey(dev_t dev, ino_t ino);
// The identity a state directory's name stands for; false for any other name.
bool ParseStateKey(const std::string& key, dev_t* dev, ino_t* ino);

class StateDir {
 public:
  explicit StateDir(std::string path) : path_(std::move(path)) {}
  static StateDir ForImage(const std::string& root, dev_t dev, ino_t ino);
  static StateDir ForImage(dev_t dev, ino_t ino) { return ForImage(kStateRoot, dev, ino); }
  // The directory under root whose disk file is disk_path
  // ("<root>/<key>/disk"), as a loop device's backing file names it; false
  // for any other path.
  static bool ForDiskFile(const std::string& root, const std::string& disk_path, StateDir* dir);

  // The identity of the image the directory is for, from its name.
  bool Identity(dev_t* dev, ino_t* ino) const;

  const std::string& path() const { return path_; }
  std::string lock_path() const { return path_ + "/lock"; }
  std::string disk_path() const { return path_ + "/disk"; }
  std::string record_path() const { return path_ + "/attachment"; }
  std::string log_path() const { return path_ + "/log"; }
  std::string layout_path() const { return path_ + "/layout"; }
  // The server's control socket (control/locations.h names it too).
  std::string control_path() const { return path_ + "/control"; }

 private:
  std::string path_;
};

// Every state directory there is now (live or not), in no particular order.
// ERROR_SUCCESS with none when the root does not exist.
DWORD ListStateDirs(const std::string& root, std::vector<StateDir>* dirs);

// Creates the root if needed; refuses (ERROR_ACCESS_DENIED) a root that is not
// a real directory owned by us and closed to everyone else.
DWORD EnsureStateRoot(const std::string& root);
inline DWORD EnsureStateRoot() { return EnsureStateRoot(kStateRoot); }

enum class ClaimResult {
  kOwned,    // *lock_fd holds the lock; the directory is ours
  kLive,     // a server (or another owner) holds it
  kMissing,  // no such directory (only without create)
  kFailed,   // *error says why
};

// Takes the directory's lock without waiting longer than a moment (a prober
// holds it shared for microseconds; a server holds it for good). With create,
// makes the directory first. The lock taken is checked to be on the file
// currently at the lock path, so a directory removed meanwhile is not owned.
ClaimResult ClaimStateDir(const StateDir& dir, bool create, base::UniqueFd* lock_fd, DWORD* error);

// True while some process holds the directory's lock. Never takes it
// exclusively, so it never gets in the way of an owner.
bool StateDirIsLive(const StateDir& dir);

// Removes the directory's files and the directory itself. Call it while
// owning the directory; the lock file goes last so that nobody can own a
// half-removed directory.
void RemoveStateDir(const StateDir& dir);

}  // namespace attach
