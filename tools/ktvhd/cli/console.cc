#include "cli/console.h"

#include <cstdio>

namespace ktvhd_tool {
namespace {

void WriteLine(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

const char* ToneCode(Tone tone) {
  switch (tone) {
    case Tone::kHeading:
      return "\033[1m";
    case Tone::kBad:
      return "\033[1;31m";
    case Tone::kSkipped:
      return "\033[33m";
    case Tone::kPlain:
      break;
  }
  return "";
}

}  // namespace

Console::Console()
    : output_colour_(ColourWanted(Stream::kOutput)), error_colour_(ColourWanted(Stream::kError)) {}

void Console::Out(const std::string& line) const { WriteLine(results_, line); }

void Console::Text(const std::string& text) const {
  std::fwrite(text.data(), 1, text.size(), results_);
  std::fflush(results_);
}

void Console::Err(const std::string& line) const {
  // A library line may still sit in stdout's buffer; it happened first.
  std::fflush(stdout);
  WriteLine(stderr, line);
}

std::string Console::Paint(Stream stream, Tone tone, const std::string& text) const {
  const bool colour = stream == Stream::kOutput ? output_colour_ : error_colour_;
  if (!colour || tone == Tone::kPlain) return text;
  return std::string(ToneCode(tone)) + text + "\033[0m";
}

}  // namespace ktvhd_tool
