// What the attaching process and the server program agree on: the server's
// command line, the descriptors it inherits, and the one line it reports.
//
// Inherited descriptors (everything else is closed before the exec):
//   0          /dev/null
//   1, 2       the state directory's log
//   3          the report pipe's write end: one line, then the server closes it
//                "ready /dev/loopN\n"   or   "error <platform error number>\n"
//              The server has set up or cleared everything before it reports.
//   4          the state directory's lock, already flock'ed by the attacher: the
//              same open file description, so liveness never lapses in between
//   5          the lease pipe's read end, for an attachment without permanent
//              lifetime: when every write end is gone (the handle was closed, or
//              its process died) the server ends the attachment itself
//   6, 7, ...  the levels' image files as the attacher opened them, the disk's own
//              file first; holding them keeps the locks on their open file
//              descriptions for as long as the server lives
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

namespace attach {

constexpr int kReportFd = 3;
constexpr int kLockFd = 4;
constexpr int kLeaseFd = 5;
constexpr int kFirstLevelFd = 6;
// Every level of a chain the engine opens (vhd::kMaxChainDepth).
constexpr size_t kMaxLevels = 256;

enum class Backend {
  kVhd,  // the files are a VHD chain
  kRaw,  // one plain file holds the disk's bytes as they are
};

struct ServerOptions {
  std::string state_dir;
  Backend backend = Backend::kVhd;
  bool read_only = false;
  bool permanent = false;
  bool no_drive_letter = false;
  std::vector<std::string> level_paths;  // real paths, the disk's own file first
  // Request size and worker count; 0 keeps the server's defaults. Only
  // benchmarks set them.
  unsigned max_request_kib = 0;
  unsigned threads = 0;
  // Whether the server takes the kernel's FUSE ring when offered; off (the
  // default), it serves through /dev/fuse reads alone, which measured faster
  // on every depth but 1 (attach/server/fuse_ring.h). Tests cover both
  // paths on one kernel this way, without changing the machine-wide
  // fuse.enable_uring.
  bool fuse_ring = false;
};

std::vector<std::string> FormatServerArguments(const ServerOptions& options);
// argv[0] is skipped. False, with a reason, for anything malformed.
bool ParseServerArguments(int argc, const char* const* argv, ServerOptions* options,
                          std::string* error);

std::string FormatReadyReport(const std::string& device);
std::string FormatErrorReport(DWORD code);
// A report line (with or without its newline): *code 0 and *device set, or the
// error. False for anything else.
bool ParseReport(const std::string& line, DWORD* code, std::string* device);

}  // namespace attach
