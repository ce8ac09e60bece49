// A disk stored as one plain file holding its bytes as they are.
#pragma once

#include <memory>

#include "disk_backend.h"

namespace attach {

// fd is the file as the attacher opened it (writable unless read_only); the
// backend does not own it.
std::unique_ptr<DiskBackend> MakeRawBackend(int fd, bool read_only, int* error);

}  // namespace attach
