// The control channel's client side: what the tool asks the process that
// holds a chain (control/protocol.h has the messages).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/protocol.h"
#include "vhd/status.h"

namespace control {

// The failures of reaching a server at all, apart from its own answers:
//   kFileNotFound  no socket there (a server that predates the channel,
//                  or none)
//   kDevNotExist   a socket nobody accepts on (its server has ended)
//   kAccessDenied  the server refused us, or it runs as a user other than
//                  root and ours (and AskStatusOfUser's user), so we tell
//                  it nothing
//   kInvalidData   it does not speak this channel's version, or its answer
//                  is none a server gives (levels out of order, or more
//                  levels or files left than a chain has, vhd::kMaxChainDepth)
//   kBrokenPipe    it hung up before its answer was complete
//   kTimeout       it did not take the connection (10 s; AskStatusOfUser's
//                  5 s), or did not answer in the time it has
//                  (AskStatusOfUser)
// Anything else is the server's result code, *error its message.

struct StatusReport {
  std::vector<Level> levels;  // top first
  MergeState merge;
};

vhd::Status AskStatus(const std::string& socket_path, StatusReport* report, std::string* error);

// AskStatus of a server that may also run as user: root asking, for its
// listing, about a disk that user serves, from that user's own serving
// folder (ServingSockets). Such a server is asked for nothing but its
// status and has 5 s for its whole answer; its level paths are that
// user's words, which may hold any byte. Merges are asked only of servers
// of root and ours.
vhd::Status AskStatusOfUser(const std::string& socket_path, uid_t user, StatusReport* report,
                            std::string* error);

// The same, another user's server answering by deadline rather than in
// 5 s from now. A listing asks all of one user's servers by one deadline
// (OtherUsersDeadline() when it asks the first), so that however many
// servers a user runs, together they hold it up 5 s at most; once it has
// passed, the user's next server is not asked (kTimeout).
std::chrono::steady_clock::time_point OtherUsersDeadline();
vhd::Status AskStatusOfUser(const std::string& socket_path, uid_t user,
                            std::chrono::steady_clock::time_point deadline, StatusReport* report,
                            std::string* error);

struct MergeReply {
  bool started = false;
  uint32_t level = 0;  // the merged level's index in the chain, and the depth
  uint32_t depth = 0;
  std::vector<std::string> left;  // files the chain no longer uses
};

using ProgressWatcher = std::function<void(uint64_t done, uint64_t total)>;

// Asks the server to merge the level whose file has identity dev/ino.
// With wait, streams progress to watcher (which may be empty) and returns
// the merge's result; without, returns kOk once the server has started
// it (reply->started), and the merge goes on alone.
vhd::Status AskMerge(const std::string& socket_path, uint64_t dev, uint64_t ino, uint32_t depth,
                     bool wait, const ProgressWatcher& watcher, MergeReply* reply,
                     std::string* error);

}  // namespace control
