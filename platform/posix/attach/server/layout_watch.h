// The server's side of the layout protocol (attach/layout_lock.h) for a
// read-only attachment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "attach/layout_lock.h"

namespace attach {

class LayoutWatch {
 public:
  // Watches the image at image_path, which must still be the file (dev,
  // ino), through new layout counters at counters_path.
  static std::unique_ptr<LayoutWatch> Open(const std::string& image_path, dev_t dev, ino_t ino,
                                           const std::string& counters_path, int* error);
  ~LayoutWatch();

  // Rule 4's look without a system call: true when no change began since
  // the count `begun` was read with nothing in progress; then the request
  // is counted in flight until LeaveUnlocked.
  bool EnterUnchanged(uint64_t begun);
  void LeaveUnlocked();

  // Takes the layout lock shared on the calling thread's own description of
  // the image; 0 or errno.
  int LockShared();
  void Unlock();

  struct Counts {
    uint64_t begun;
    uint64_t ended;
  };
  // Read with the lock held: no change is in progress then (one may have
  // begun and be waiting for the lock).
  Counts Read() const;

 private:
  LayoutWatch(std::string path, dev_t dev, ino_t ino, std::unique_ptr<LayoutCountersMap> counters);
  int ThreadDescriptor();

  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  const uint64_t id_;
  const std::unique_ptr<LayoutCountersMap> map_;
  LayoutCounters* const counters_;
};

}  // namespace attach
