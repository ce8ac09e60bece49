// One of the few files of the tool that see the platform's API surface
// (all in this room), so that its many Win32 names stay out of the rest.
#include "host/last_error.h"

#include <ktvhd_platform.h>

namespace ktvhd_tool {

uint32_t LastError() { return static_cast<uint32_t>(GetLastError()); }

void ClearLastError() { SetLastError(0); }

}  // namespace ktvhd_tool
