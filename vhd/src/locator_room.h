// The room a differencing image keeps for parent locator text in front of
// its blocks: kLocatorSlots slots, two holding the current relative and
// absolute texts and two spare, so that a parent change writes its new
// texts without overwriting those the header still points to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vhd {

// A slot is at least this big: a MAX_PATH path in UTF-16 fits.
constexpr uint64_t kMinLocatorSlot = 1024;
constexpr size_t kLocatorSlots = 4;

}  // namespace vhd
