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

// The identifier as a GUID's fields. Microsoft's writers store a GUID with
// its first three fields big-endian, so data1 = BE32(bytes 0-3), data2 =
// BE16(4-5), data3 = BE16(6-7), data4 = bytes 8-15; the GUID's text then
// equals the file-order text independent readers print.
struct GuidFields {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
};
GuidFields GuidFieldsOf(const UniqueId& id);
UniqueId UniqueIdOf(const GuidFields& fields);

}  // namespace vhd
