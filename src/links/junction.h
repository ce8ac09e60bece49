// Junction links: an empty directory carrying a mount-point reparse point.
#pragma once

#include <stdint.h>

#include "ktvhd.h"

namespace ktvhd {

// Creates the directory link with a mount point to target's full path.
// 1 on success; 0 on failure, leaving no directory behind and an object
// already at link untouched. Sets no last-error value of its own.
int32_t MakeJunction(const KTVHD_WCHAR* link, const KTVHD_WCHAR* target);

}  // namespace ktvhd
