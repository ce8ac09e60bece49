#include "host/holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "attach/attach_client.h"
#include "attach/state_dir.h"
#include "control/client.h"
#include "control/locations.h"
#include "held_chain.h"
#include "host/error_codes.h"

namespace ktvhd_tool {
namespace {

bool Identity(const std::string& path, uint64_t* dev, uint64_t* ino) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *dev = info.st_dev;
  *ino = info.st_ino;
  return true;
}

HeldMerge MergeOf(const control::MergeState& state, const std::vector<control::Level>& levels) {
  HeldMerge merge;
  merge.running = state.phase == control::MergeState::Phase::kRunning;
  merge.done = state.done;
  merge.total = state.total;
  merge.code = state.code;
  // While it runs the chain is as it started; afterwards the merged levels
  // are gone from it and only the running one can be named.
  if (merge.running && state.level + state.depth < levels.size()) {
    merge.level = levels[state.level].path;
    merge.into = levels[state.level + state.depth].path;
  }
  return merge;
}

HeldChain ChainOf(const std::string& socket, const control::StatusReport& report) {
  HeldChain chain;
  chain.socket = socket;
  for (const control::Level& level : report.levels) {
    chain.levels.push_back(level.path);
    chain.devs.push_back(level.dev);
    chain.inos.push_back(level.ino);
  }
  chain.has_merge = report.merge.phase != control::MergeState::Phase::kIdle;
  chain.merge = MergeOf(report.merge, report.levels);
  return chain;
}

// A holder whose chain holds dev/ino.
bool Holds(const HeldChain& chain, uint64_t dev, uint64_t ino, ChainHolder* holder) {
  for (size_t i = 0; i < chain.levels.size(); ++i) {
    if (chain.devs[i] != dev || chain.inos[i] != ino) continue;
    holder->socket = chain.socket;
    holder->levels = chain.levels;
    holder->index = i;
    holder->has_merge = chain.has_merge;
    holder->merge = chain.merge;
    return true;
  }
  return false;
}

bool FindAttachmentHolder(uint64_t dev, uint64_t ino, ChainHolder* holder) {
  std::vector<attach::Attachment> found;
  if (attach::ListAttachments(&found) != 0) return false;
  for (const attach::Attachment& attachment : found) {
    ChainHolder candidate;
    candidate.attachment = true;
    candidate.what = "the attachment " + attachment.record.device;
    HeldChain chain;
    if (AskAttachmentServer(attachment.dev, attachment.ino, &chain)) {
      if (!Holds(chain, dev, ino, &candidate)) continue;
      *holder = candidate;
      return true;
    }
    // A server without the channel: the record names its levels.
    candidate.levels.push_back(attachment.record.image);
    for (const std::string& parent : attachment.record.ancestors) {
      candidate.levels.push_back(parent);
    }
    for (size_t i = 0; i < candidate.levels.size(); ++i) {
      uint64_t level_dev = 0;
      uint64_t level_ino = 0;
      if (Identity(candidate.levels[i], &level_dev, &level_ino) && level_dev == dev &&
          level_ino == ino) {
        candidate.index = i;
        *holder = candidate;
        return true;
      }
    }
  }
  return false;
}

std::string ServerName(const std::string& socket) {
  const size_t slash = socket.rfind('/');
  const std::string name = socket.substr(slash + 1);
  return "the NBD server of process " +
         name.substr(0, name.size() - (sizeof(control::kServingSocketSuffix) - 1));
}

}  // namespace

bool AskAttachmentServer(dev_t dev, ino_t ino, HeldChain* chain) {
  const std::string socket =
      control::AttachmentSocketPath(attach::StateDir::ForImage(dev, ino).path());
  control::StatusReport report;
  std::string error;
  if (control::AskStatus(socket, &report, &error) != vhd::kOk) return false;
  *chain = ChainOf(socket, report);
  return true;
}

bool FindChainHolder(const std::string& path, ChainHolder* holder) {
  uint64_t dev = 0;
  uint64_t ino = 0;
  if (!Identity(path, &dev, &ino)) return false;
  if (FindAttachmentHolder(dev, ino, holder)) return true;
  for (const std::string& socket : control::ServingSockets()) {
    control::StatusReport report;
    std::string error;
    if (control::AskStatus(socket, &report, &error) != vhd::kOk) continue;
    ChainHolder candidate;
    candidate.what = ServerName(socket);
    if (!Holds(ChainOf(socket, report), dev, ino, &candidate)) continue;
    *holder = candidate;
    return true;
  }
  return false;
}

uint32_t AskHolderToMerge(const ChainHolder& holder, const std::string& path, uint32_t depth,
                          bool wait, const std::function<void(uint64_t, uint64_t)>& watcher,
                          HeldMergeResult* result) {
  *result = HeldMergeResult();
  if (holder.socket.empty()) return errors::kNotSupported;
  uint64_t dev = 0;
  uint64_t ino = 0;
  if (!Identity(path, &dev, &ino)) return errors::kFileNotFound;
  control::MergeReply reply;
  const vhd::Status code =
      control::AskMerge(holder.socket, dev, ino, depth, wait, watcher, &reply, &result->message);
  result->started = reply.started;
  result->left = reply.left;
  return static_cast<uint32_t>(code);
}

std::vector<ServedEntry> ListServedDisks() {
  std::vector<ServedEntry> served;
  // Each other user's servers answer by one deadline, set when the first
  // is asked: a user who runs many cannot hold the listing up longer.
  std::map<uid_t, std::chrono::steady_clock::time_point> deadlines;
  for (const std::string& socket : control::ServingSockets()) {
    // Root is also handed every user's serving folder, each owned by the
    // user it is named for: that user's server may answer what it serves.
    struct stat folder;
    const uid_t user = lstat(socket.substr(0, socket.rfind('/')).c_str(), &folder) == 0
                           ? folder.st_uid
                           : geteuid();
    control::StatusReport report;
    std::string error;
    const auto deadline = deadlines.emplace(user, control::OtherUsersDeadline()).first->second;
    if (control::AskStatusOfUser(socket, user, deadline, &report, &error) != vhd::kOk) continue;
    const HeldChain chain = ChainOf(socket, report);
    ServedEntry entry;
    entry.what = ServerName(socket);
    entry.levels = chain.levels;
    entry.has_merge = chain.has_merge;
    entry.merge = chain.merge;
    served.push_back(entry);
  }
  return served;
}

}  // namespace ktvhd_tool
