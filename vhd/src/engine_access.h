// What the engine's own modules (merge, compaction, parent resolution) use
// of Image and Chain beyond their public API: a level's File, and the lock
// that serialises block-level work with the chain's reads and writes.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "vhd/chain.h"
#include "vhd/file.h"
#include "vhd/image.h"

namespace vhd {

class EngineAccess {
 public:
  static File& FileOf(Image& image) { return *image.file_; }
  // Shared for reading levels through their block APIs, exclusive for
  // changing them.
  static std::shared_mutex& IoMutex(Chain& chain) { return chain.io_mutex_; }
  // A merge inside an open chain (online_merge.cc) changes which levels it
  // has; it holds IoMutex exclusively while it does.
  static std::vector<std::unique_ptr<Image>>& Levels(Chain& chain) { return chain.levels_; }
  static Env& EnvOf(Chain& chain) { return *chain.env_; }
  static std::atomic<bool>& Merging(Chain& chain) { return chain.merging_; }
  static Status Reload(Image& image) { return image.Reload(); }
};

}  // namespace vhd
