// Where the tool's own text goes: results to standard output, errors to
// standard error, each flushed at once so that they keep their order with
// the library's diagnostic lines (written to the C library's stdout, which
// points at standard error while a command runs). Colour only where the
// stream is a terminal.
#pragma once

#include <cstdio>
#include <string>

#include "host/host_system.h"

namespace ktvhd_tool {

enum class Tone { kPlain, kHeading, kBad, kSkipped };

class Console {
 public:
  Console();

  // From now on results go to results (the tool's copy of standard output).
  void SendResultsTo(FILE* results) { results_ = results; }
  FILE* results() const { return results_; }

  // Whether results, usage errors included, are JSON (--json).
  void SetJson(bool json) { json_ = json; }
  bool json() const { return json_; }

  void Out(const std::string& line) const;   // adds the newline
  void Text(const std::string& text) const;  // as it is
  void Err(const std::string& line) const;

  // text wrapped in the tone's colour when the stream shows colour.
  std::string Paint(Stream stream, Tone tone, const std::string& text) const;

 private:
  FILE* results_ = stdout;
  bool json_ = false;
  bool output_colour_;
  bool error_colour_;
};

}  // namespace ktvhd_tool
