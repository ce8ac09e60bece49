// A guard for tests that name a FIFO where a file is expected: should the
// code under test block on it, waiting for a peer, the watchdog plays the
// peer for a moment after each grace period (opens the other end, writes
// a page of bytes and closes it again), so that a waiting open returns and
// a waiting read, even one that wants a whole window, gets its data. The test then ends and reports
// the wait instead of hanging itself. A write into the FIFO afterwards fails with EPIPE rather than
// killing the process: the watchdog ignores SIGPIPE.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ktvhd_test {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path, std::chrono::seconds grace = std::chrono::seconds(10))
      : path_(std::move(path)), thread_([this, grace] { Watch(grace); }) {
    signal(SIGPIPE, SIG_IGN);
  }
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // True when the watched code was stuck and had to be released.
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  void Watch(std::chrono::seconds grace) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, grace, [this] { return done_; })) {
      // Read-write never blocks on a FIFO and releases both a waiting
      // reader and a waiting writer.
      int peer = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (peer >= 0) {
        const std::string page(4096, 'x');
        (void)!write(peer, page.data(), page.size());
        close(peer);
      }
      fired_ = true;
    }
  }

  std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace ktvhd_test
