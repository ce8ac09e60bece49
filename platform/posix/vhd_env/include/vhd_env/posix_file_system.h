// What the POSIX environment offers beyond vhd_env/default_env.h: files
// over descriptors the caller already holds.
#pragma once

#include <memory>

#include "vhd/file.h"

namespace vhd_env {

// Takes over an open descriptor (closed with the file). The share-mode
// claim is whatever the descriptor's open file description already holds.
std::unique_ptr<vhd::File> AdoptDescriptor(int fd);

}  // namespace vhd_env
