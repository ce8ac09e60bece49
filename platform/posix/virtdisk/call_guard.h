// Exported calls return error numbers; nothing thrown inside (an allocation
// failure, say) may cross into a C caller.
#pragma once

#include <new>

#include "ktvhd_platform.h"

namespace virtdisk {

template <typename Call>
DWORD WithoutExceptions(Call&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

}  // namespace virtdisk
