// What the disk-export tests share: the scratch folder, text links
// written byte by byte, the lines a call writes as a user sees them, and the
// process's open file descriptors.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ktvhd_platform.h"
#include "ktvhd_test/scratch_dir.h"

namespace disks_test {

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

using ktvhd_test::ScratchDir;

// A text link as the link routines read it: the target as UTF-16LE, no byte
// order mark, no terminator.
void WriteTextLink(const std::string& linkPath, const std::u16string& target);

// Captures what is written to standard output (file descriptor 1) and to the
// debugger output (the system log at debug priority) between construction
// and Finish.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Stops capturing. Returns the raw bytes written to standard output.
  std::string Finish();
  // The strings sent to the debugger output, whole, in order.
  const std::vector<std::u16string>& debugLines() const { return debug_; }
  const std::string& standardOutput() const { return stdout_; }

 private:
  int savedStdout_ = -1;
  int captureFile_ = -1;
  bool finished_ = false;
  std::string stdout_;
  std::vector<std::u16string> debug_;
};

// The standard output a user sees for these lines: each one as UTF-8 with
// its newline.
std::string AsStandardOutput(const std::vector<std::u16string>& lines);

// Open file descriptors of this process and what they refer to.
std::map<int, std::string> OpenFileDescriptors();

}  // namespace disks_test
