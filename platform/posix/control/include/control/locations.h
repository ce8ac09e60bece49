// Where the control channel's sockets live, so that the tool finds the
// process holding a level from the level's path alone.
//
// - An attachment's server listens on "control" in the attachment's state
//   directory (attach/state_dir.h): root's, closed to everyone else.
// - A serving process (the nbdkit plugin) listens on "<pid>.control" in the
//   serving folder of its effective user: /run/ktvhd-serve for root,
//   $XDG_RUNTIME_DIR/ktvhd-serve for others when that is an absolute path,
//   /tmp/ktvhd-serve-<uid> otherwise. The folder is made mode 0700 and used
//   only while it is a real directory of that user closed to group and
//   others; the tool asks each socket there for its levels (status).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vhd/status.h"

namespace control {

inline constexpr char kAttachmentSocketName[] = "control";
inline constexpr char kServingSocketSuffix[] = ".control";

std::string AttachmentSocketPath(const std::string& state_dir);

// xdg_runtime_dir may be null.
std::string ServingFolderFor(uid_t uid, const char* xdg_runtime_dir);
// This process's: its effective user's, with its environment.
std::string ServingFolder();
std::string ServingSocketPath(const std::string& folder, pid_t pid);

// Makes path a folder only the effective user can enter (mode 0700) when it
// is missing; kAccessDenied for one that is not a real directory of that
// user closed to group and others (nothing is changed then).
vhd::Status EnsurePrivateFolder(const std::string& path);

// Whether a client may trust what it finds in path: a real directory owned
// by root or by owner, that neither group nor others may write.
bool FolderIsTrusted(const std::string& path, uid_t owner);

// The serving sockets this process may ask, in no particular order: those of
// its own serving folder; for root, those of every user's too (each folder
// only when owned by the user it is named for).
std::vector<std::string> ServingSockets();

// Removes the sockets in folder whose process has ended (a server killed
// before its cleanup leaves its socket behind); a serving process calls it
// on its own folder before it listens.
void RemoveEndedServersSockets(const std::string& folder);

// The sockets in one serving folder ("<pid>.control"), or none when the
// folder is not trusted for owner.
std::vector<std::string> ServingSocketsIn(const std::string& folder, uid_t owner);

}  // namespace control
