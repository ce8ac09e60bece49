// Where the tool's own text goes: results to standard output, errors to
// standard error, each flushed at once so that they keep their order with
// the library's diagnostic lines (which share the C library's stdout).
// Colour only where the stream is a terminal.
#pragma once

#include <string>

#include "host_system.h"

namespace ktvhd_tool {

enum class Tone { kPlain, kHeading, kBad, kSkipped };

class Console {
 public:
  Console();

  void Out(const std::string& line) const;  // adds the newline
  void Err(const std::string& line) const;

  // text wrapped in the tone's colour when the stream shows colour.
  std::string Paint(Stream stream, Tone tone, const std::string& text) const;

 private:
  bool output_colour_;
  bool error_colour_;
};

}  // namespace ktvhd_tool
