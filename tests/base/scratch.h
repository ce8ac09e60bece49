// What the base platform tests share: the scratch folder every area uses,
// and ASCII text in UTF-16.
#pragma once

#include <string>

#include "ktvhd_test/scratch_dir.h"

namespace base_test {

using ktvhd_test::ScratchDir;

// The UTF-16 form of an ASCII text.
inline std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace base_test
