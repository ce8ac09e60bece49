// Parent locator entries of a differencing disk's dynamic header: where
// the path texts naming the parent lie. The byte layout and the codecs are
// the engine's own (src/parent_locator_codec.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vhd {

constexpr size_t kParentLocatorSize = 24;
constexpr size_t kParentLocatorCount = 8;

constexpr uint32_t kLocatorNone = 0;
constexpr uint32_t kLocatorWindowsRelative = 0x57327275;  // "W2ru"
constexpr uint32_t kLocatorWindowsAbsolute = 0x57326B75;  // "W2ku"

struct ParentLocator {
  uint32_t platform_code = kLocatorNone;
  uint32_t data_space = 0;
  uint32_t data_length = 0;
  uint32_t reserved = 0;
  uint64_t data_offset = 0;
};

}  // namespace vhd
