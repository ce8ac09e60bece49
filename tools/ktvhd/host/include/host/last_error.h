// The calling thread's last-error value, read the way a Windows host reads
// it: through the platform's GetLastError.
#pragma once

#include <cstdint>

namespace ktvhd_tool {

uint32_t LastError();

// Sets it to 0, for a call whose failure can only be told by a change.
void ClearLastError();

}  // namespace ktvhd_tool
