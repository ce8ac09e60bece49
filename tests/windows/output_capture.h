// What a call writes to the process's standard output and to the debugger
// output, line by line, as a user attaching a console or a debugger sees it.
#pragma once

#include <string>
#include <vector>

// Redirects file descriptor 1 of the C runtime, which the library shares with
// this program, into a temporary file for the object's lifetime. The file is
// opened in text mode, as a console's standard output is: the runtime then
// writes wide text converted to the narrow code page, not as UTF-16.
class StandardOutputCapture {
 public:
  explicit StandardOutputCapture(const std::wstring& file);
  ~StandardOutputCapture();
  StandardOutputCapture(const StandardOutputCapture&) = delete;
  StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

  bool active() const { return saved_ >= 0; }
  // Ends the redirection; the lines written meanwhile, without line ends.
  std::vector<std::string> Finish();

 private:
  std::wstring file_;
  int saved_ = -1;
};

// Sees every OutputDebugString of this process, before any debugger would,
// through a vectored exception handler: the system raises the debug-print
// exceptions (wide, then narrow; Wine raises only the narrow one) and carries
// on when nobody handles them.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // The strings passed so far, each as sent (ASCII expected).
  std::vector<std::string> lines() const;

 private:
  void* handler_;
};
