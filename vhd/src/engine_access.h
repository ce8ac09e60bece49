// What the engine's own modules (merge, compaction, parent resolution) use
// of Image and Chain beyond their public API: a level's File, and the lock
// that serialises block-level work with the chain's reads and writes.
#pragma once

#include <shared_mutex>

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
};

}  // namespace vhd
