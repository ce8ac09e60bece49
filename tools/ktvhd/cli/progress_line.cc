#include "cli/progress_line.h"

#include <utility>

#include "host/host_system.h"

namespace ktvhd_tool {
namespace {

using Clock = std::chrono::steady_clock;

// A terminal line is redrawn at most this often; a plain line comes every
// 5 % or when this long has passed without one.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr auto kPlainLineInterval = std::chrono::seconds(10);
constexpr int kPlainLineStep = 5;

// Always one decimal, so the figures keep their width as they grow.
std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (unit + 1 < sizeof(kUnits) / sizeof(kUnits[0]) && bytes >= 1024.0) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof(text), "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

// Nothing to do at all is all done.
int Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  return static_cast<int>(static_cast<long double>(done) * 100 / total);
}

}  // namespace

std::string ProgressText(const std::string& label, uint64_t done, uint64_t total, double seconds) {
  char percent[8];
  std::snprintf(percent, sizeof(percent), "%3d%%", Percent(done, total));
  std::string text = label + ": " + percent + " " + Bytes(static_cast<double>(done)) + " / " +
                     Bytes(static_cast<double>(total));
  if (seconds >= 0.1) text += ", " + Bytes(static_cast<double>(done) / seconds) + "/s";
  return text;
}

ProgressLine::ProgressLine(std::string label, FILE* stream, bool terminal)
    : label_(std::move(label)),
      stream_(stream),
      terminal_(terminal),
      start_(Clock::now()),
      last_drawn_(start_) {}

ProgressLine::ProgressLine(std::string label)
    : ProgressLine(std::move(label), stderr, IsTerminal(Stream::kError)) {}

ProgressLine::~ProgressLine() {
  if (line_open_) {
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }
}

void ProgressLine::Update(uint64_t done, uint64_t total) {
  if (completed_ || total == 0) return;
  if (total != total_) {
    // A new total (the first one): the share done is what counts.
    if (total_ != 0 && Percent(done, total) < Percent(done_, total_)) return;
    total_ = total;
  } else if (done < done_) {
    return;
  }
  done_ = done > total ? total : done;
  const Clock::time_point now = Clock::now();
  const int percent = Percent(done_, total_);
  bool due;
  if (terminal_) {
    due = !drawn_ || now - last_drawn_ >= kRedrawInterval;
  } else {
    due = !drawn_ || percent >= last_percent_ + kPlainLineStep ||
          (percent > last_percent_ && now - last_drawn_ >= kPlainLineInterval);
  }
  // 100 % comes with Complete, once the operation has succeeded.
  if (due && percent < 100) Draw(false);
}

void ProgressLine::Complete() {
  if (completed_) return;
  completed_ = true;
  if (total_ == 0) total_ = done_;
  done_ = total_;
  Draw(true);
}

void ProgressLine::Draw(bool final) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string text = ProgressText(label_, done_, total_, seconds);
  if (terminal_) {
    // Back to the line's start, the text, and the rest of an older,
    // longer text cleared.
    std::fputs(("\r" + text + "\033[K").c_str(), stream_);
    line_open_ = !final;
    if (final) std::fputc('\n', stream_);
  } else {
    std::fputs((text + "\n").c_str(), stream_);
  }
  std::fflush(stream_);
  drawn_ = true;
  last_drawn_ = now;
  last_percent_ = Percent(done_, total_);
}

}  // namespace ktvhd_tool
