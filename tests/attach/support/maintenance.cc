#include "attach_test/maintenance.h"

#include "base/utf.h"

namespace attach_test {

std::u16string Wide(const std::string& path) {
  std::u16string wide;
  base::Utf8ToUtf16(path, &wide);
  return wide;
}

}  // namespace attach_test
