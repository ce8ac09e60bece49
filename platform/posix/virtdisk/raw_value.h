// Callers pass flags, masks and record versions as enum types, yet any bit
// pattern may arrive (and must be refused, not trusted). Reading such a
// value as its enum type is undefined when it names no enumerator range,
// so the calls read the raw bits.
#pragma once

#include <cstring>
#include <type_traits>

#include "ktvhd_platform.h"

namespace virtdisk {

template <typename Enum>
DWORD RawValue(const Enum& value) {
  static_assert(sizeof(Enum) == sizeof(DWORD), "a 32-bit enum");
  DWORD raw;
  std::memcpy(&raw, &value, sizeof raw);
  return raw;
}

}  // namespace virtdisk
