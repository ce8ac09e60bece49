// The server's side of the layout protocol (attach/layout_lock.h) for a
// read-only attachment.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/unique_fd.h"

namespace ktattach {

class LayoutWatch {
 public:
  // Watches the image at path, which must still be the file (dev, ino).
  static std::unique_ptr<LayoutWatch> Open(const std::string& path, dev_t dev, ino_t ino,
                                           int* error);
  ~LayoutWatch();

  // Takes the layout lock shared on the calling thread's own description of
  // the image; 0 or errno.
  int LockShared();
  void Unlock();

  // Counts the image's modifications seen so far. Call it with the lock
  // held: it first collects what was written before the lock was granted.
  uint64_t Generation();

 private:
  LayoutWatch(std::string path, dev_t dev, ino_t ino, ktplat::UniqueFd inotify);
  int ThreadDescriptor();

  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  const uint64_t id_;
  ktplat::UniqueFd inotify_;
  // Draining the queue and counting what it held are one step: otherwise a
  // thread finding the queue just emptied by another could read the count
  // before that other thread raised it, and serve from the old layout.
  std::mutex drain_mutex_;
  uint64_t generation_ = 0;
};

}  // namespace ktattach
