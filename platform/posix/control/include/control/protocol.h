// The control channel's messages: what a process holding a chain (an
// attachment's server, a serving plugin) and the tool say to each other
// over its Unix socket. Pure functions; no I/O here.
//
// Version 1, one line per message, each ending in '\n', fields split by one
// space. A path is one field: the bytes 0x00-0x20, '%' and 0x7f are
// written as %XX (upper-case hexadecimal), everything else as it is.
//
//   server, on connect:  ktvhd-control 1
//   client, one request: status
//                        merge DEV INO DEPTH
//   server, the answer:  zero or more of
//                          level INDEX DEV INO PATH      (status; top is 0)
//                          merge idle                    (status)
//                          merge running LEVEL DEPTH DONE TOTAL
//                          merge done CODE LEVEL DEPTH   (the last one's outcome)
//                          started LEVEL DEPTH           (merge)
//                          progress DONE TOTAL           (merge)
//                          left PATH                     (merge: a file the chain
//                                                         no longer uses)
//                        and last exactly one
//                          result CODE [MESSAGE...]
//
// A merge names its level by the identity of its file (st_dev, st_ino, in
// decimal), which both sides can tell whatever path each side knows it by.
// CODE is a status number (vhd/status.h): 0 for success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace control {

inline constexpr char kGreeting[] = "ktvhd-control 1";
// A longer line is refused: no message needs one (a path is at most 4 KiB,
// three times that escaped).
inline constexpr size_t kMaxLineLength = 16 * 1024;

std::string EscapeField(const std::string& text);
// False for a malformed escape or a byte that should have been escaped.
bool UnescapeField(const std::string& field, std::string* text);

// A level as the holder sees it.
struct Level {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string path;
};

struct Request {
  enum class Kind { kStatus, kMerge };
  Kind kind = Kind::kStatus;
  // kMerge: the level merged, by its file's identity, and how many levels
  // (it and those below it) go into the ancestor that many levels down.
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t depth = 1;
};

std::string FormatRequest(const Request& request);
// False with *error for anything but one well-formed request line.
bool ParseRequest(const std::string& line, Request* request, std::string* error);

// What the holder's merge is doing.
struct MergeState {
  enum class Phase { kIdle, kRunning, kDone };
  Phase phase = Phase::kIdle;
  uint32_t level = 0;  // the index of the level merged, in the chain it started in
  uint32_t depth = 0;
  uint64_t done = 0;  // kRunning
  uint64_t total = 0;
  uint32_t code = 0;  // kDone
};

struct Reply {
  enum class Kind { kLevel, kMerge, kStarted, kProgress, kLeft, kResult };
  Kind kind = Kind::kResult;
  uint32_t index = 0;  // kLevel
  Level level;         // kLevel
  MergeState merge;    // kMerge; kStarted uses level and depth
  uint64_t done = 0;   // kProgress
  uint64_t total = 0;
  std::string path;   // kLeft
  uint32_t code = 0;  // kResult
  std::string message;
};

std::string LevelLine(uint32_t index, const Level& level);
std::string MergeLine(const MergeState& state);
std::string StartedLine(uint32_t level, uint32_t depth);
std::string ProgressReplyLine(uint64_t done, uint64_t total);
std::string LeftLine(const std::string& path);
// The message may hold any text: line breaks become spaces.
std::string ResultLine(uint32_t code, const std::string& message);

// False for anything that is not one well-formed reply line.
bool ParseReply(const std::string& line, Reply* reply);

// Splits a byte stream into lines. Feed() what arrives; Next() hands out
// each complete line without its '\n'. A line longer than kMaxLineLength
// makes overflowed() true and the reader useless.
class LineSplitter {
 public:
  void Feed(const char* data, size_t size);
  bool Next(std::string* line);
  bool overflowed() const { return overflowed_; }

 private:
  std::string pending_;
  bool overflowed_ = false;
};

}  // namespace control
