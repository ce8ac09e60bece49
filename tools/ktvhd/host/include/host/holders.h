// Who holds a disk's files while it is in use (an attachment's server, or a
// process serving it over NBD), and asking that process, over its control
// channel, to merge a level of its chain below the top: the one way to
// merge a level whose disk stays in use. Linux only; elsewhere nothing is
// found and the asks answer ERROR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ktvhd_tool {

// A merge a holder runs (or ran last).
struct HeldMerge {
  bool running = false;
  std::string level;  // the level merged, and the one it goes into
  std::string into;
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t code = 0;  // when it has ended
};

struct ChainHolder {
  bool attachment = false;  // else a serving process
  // "the attachment /dev/loop3", "the NBD server of process 1234"
  std::string what;
  // Its control socket; empty for a holder that has none (a server
  // started before there was one).
  std::string socket;
  std::vector<std::string> levels;  // its chain, top first, as it names them
  size_t index = 0;                 // the level asked about, in levels
  bool has_merge = false;
  HeldMerge merge;
};

// True with *holder when a process holds the file path names as a level
// of the chain it serves; false when none does (or none can be asked:
// without root, the attachments are not looked at).
bool FindChainHolder(const std::string& path, ChainHolder* holder);

struct HeldMergeResult {
  bool started = false;
  std::vector<std::string> left;  // the files the chain no longer uses
  std::string message;            // the holder's words for a failure
};

// Asks holder to merge its level holder.index and the depth - 1 below it
// into the level depth below. With wait, returns its result (progress to
// watcher); without, once it has started. 0 or the platform's error number
// (170 when a merge already runs on that chain).
uint32_t AskHolderToMerge(const ChainHolder& holder, const std::string& path, uint32_t depth,
                          bool wait, const std::function<void(uint64_t, uint64_t)>& watcher,
                          HeldMergeResult* result);

// The disks being served over NBD on this machine that this user may ask
// about (root: every user's), each with its chain and its merge.
struct ServedEntry {
  std::string what;
  std::vector<std::string> levels;  // top first
  bool has_merge = false;
  HeldMerge merge;
};
std::vector<ServedEntry> ListServedDisks();

}  // namespace ktvhd_tool
