// The calling thread's last-error value, read the way a Windows host reads
// it: through the platform's GetLastError.
#pragma once

#include <cstdint>

namespace ktvhd_tool {

uint32_t LastError();

}  // namespace ktvhd_tool
