// A disk identifier as the 16 bytes stored in the footer (and, for a
// child's parent link, in the dynamic header). Links compare these raw
// bytes; only the service adapter turns them into a GUID record.
#pragma once

#include <array>
#include <cstdint>

#include "vhd/env.h"
#include "vhd/status.h"

namespace vhd {

using UniqueId = std::array<uint8_t, 16>;

inline bool IsZero(const UniqueId& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// A random version-4 identifier in RFC 4122 byte order (version nibble in
// byte 6, variant in byte 8), which is how Microsoft's own writers lay it
// out when their GUID's first three fields are read big-endian.
Status NewRandomUniqueId(Env& env, UniqueId* id);

}  // namespace vhd
