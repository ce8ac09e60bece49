// The operations' side of vhd::ProgressCallback: counts bytes towards a
// fixed total and turns a request to stop into a status.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

class ProgressMeter {
 public:
  // callback may be empty: nobody watches, and nothing stops the work.
  ProgressMeter(const ProgressCallback& callback, uint64_t total)
      : callback_(callback), total_(total) {}

  uint64_t done() const { return done_; }
  uint64_t total() const { return total_; }

  // The first report, before any work: nothing done yet.
  Status Start() { return AdvanceTo(0); }

  // Counts `bytes` more as done (never past the total) and reports.
  Status Advance(uint64_t bytes) { return AdvanceTo(done_ + std::min(bytes, total_ - done_)); }

  // Counts and reports `bytes` more at a point where the work does not
  // stop; a request to stop then waits for the next Advance.
  void Count(uint64_t bytes) {
    if (AdvanceTo(done_ + std::min(bytes, total_ - done_)) != kOk) stop_requested_ = true;
  }

  // Reports `done` bytes, which is not below what was reported before.
  Status AdvanceTo(uint64_t done) {
    done_ = std::max(done_, std::min(done, total_));
    if (stop_requested_) return kOperationAborted;
    if (!callback_ || total_ == 0) return kOk;
    // done == total is reported only at the very end, once the work is
    // durable: the last steps (a flush, a shrink) may still fail.
    const uint64_t shown = done_ == total_ ? total_ - 1 : done_;
    return callback_(shown, total_) ? kOk : kOperationAborted;
  }

  // The last report of a successful operation: everything done, so a
  // request to stop comes too late to change anything.
  void Finish() {
    done_ = total_;
    if (callback_) callback_(total_, total_);
  }

 private:
  const ProgressCallback& callback_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool stop_requested_ = false;
};

}  // namespace vhd
