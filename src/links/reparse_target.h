// Reading the print name of a reparse point (junction or symbolic link).
#pragma once

#include <stdint.h>

#include "ktvhd.h"

namespace ktvhd {

// Copies the print name of the reparse point at path into buffer (at least
// 261 characters) and returns its length in characters. 0 on failure: the
// open's or the query's error; 0 for a tag other than mount point or
// symbolic link; ERROR_INVALID_REPARSE_DATA when the name lies outside the
// data received; ERROR_FILENAME_EXCED_RANGE for a name over 259 characters.
// After a successful open the last-error value is set on every path.
uint32_t ReadReparseTarget(const KTVHD_WCHAR* path, KTVHD_WCHAR* buffer);

}  // namespace ktvhd
