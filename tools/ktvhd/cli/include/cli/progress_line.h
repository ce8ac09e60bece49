// The progress of a long command (-p, --progress) on standard error: one
// line redrawn in place on a terminal, plain lines otherwise (one per 5 %,
// or after 10 s without one), never anything on standard output.
//
//   merge:  45% 115.2 MiB / 256.0 MiB, 80.4 MiB/s
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ktvhd_tool {

// "merge:  45% 115.2 MiB / 256.0 MiB, 80.4 MiB/s": the percent done (100
// when the total is 0: nothing to do), bytes done and in all, and the rate since the
// start (left out before the first tenth of a second).
std::string ProgressText(const std::string& label, uint64_t done, uint64_t total, double seconds);

class ProgressLine {
 public:
  // Draws on stream (standard error); in place when terminal is true.
  ProgressLine(std::string label, FILE* stream, bool terminal);
  // For the command's own standard error.
  explicit ProgressLine(std::string label);
  // A line still open in place is ended, so that what follows starts on a
  // line of its own.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows done of total when it is due. A value below one shown before
  // changes nothing: the display never goes back.
  void Update(uint64_t done, uint64_t total);
  // The operation succeeded: 100 %, shown at once.
  void Complete();

 private:
  void Draw(bool final);

  std::string label_;
  FILE* stream_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_drawn_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  int last_percent_ = -1;  // of the last line drawn
  bool drawn_ = false;
  bool line_open_ = false;  // a terminal line without its newline yet
  bool completed_ = false;
};

}  // namespace ktvhd_tool
