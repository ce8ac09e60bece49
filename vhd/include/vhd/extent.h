// A byte range of an image file.
#pragma once

#include <cstdint>

namespace vhd {

struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
};

inline bool Overlaps(const Extent& a, const Extent& b) {
  return a.length != 0 && b.length != 0 && a.offset < b.end() && b.offset < a.end();
}

}  // namespace vhd
