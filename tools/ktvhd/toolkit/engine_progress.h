// The engine's long work with -p (--progress): a progress line labelled
// with the command on standard error while it runs, completed once it has
// succeeded, and ended before anything else is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_context.h"
#include "cli/progress_line.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace ktvhd_tool {

// work(progress) does the work, handing progress to the engine: an empty
// callback without -p.
template <typename Work>
vhd::Status WithProgress(const CommandContext& context, const std::string& label, Work work) {
  std::optional<ProgressLine> line;
  vhd::ProgressCallback progress;
  if (context.args.Has("--progress")) {
    line.emplace(label);
    progress = [&line](uint64_t done, uint64_t total) {
      line->Update(done, total);
      return true;
    };
  }
  const vhd::Status status = work(progress);
  if (status == vhd::kOk && line) line->Complete();
  return status;
}

}  // namespace ktvhd_tool
