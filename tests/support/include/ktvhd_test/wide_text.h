// Paths and names in the UTF-16 that the Win32-shaped calls (the service's
// and the library's exports) take on POSIX, converted here rather than by
// the platform layer those calls go through.
#pragma once

#include <string>

namespace ktvhd_test {

// utf8 in UTF-16; throws std::runtime_error when it is not UTF-8.
std::u16string Wide(const std::string& utf8);

}  // namespace ktvhd_test
