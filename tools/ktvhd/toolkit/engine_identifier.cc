#include "engine_identifier.h"

#include <cstdio>

namespace ktvhd_tool {

std::string IdentifierText(const vhd::UniqueId& id) {
  const vhd::GuidFields f = vhd::GuidFieldsOf(id);
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", f.data1,
                f.data2, f.data3, f.data4[0], f.data4[1], f.data4[2], f.data4[3], f.data4[4],
                f.data4[5], f.data4[6], f.data4[7]);
  return text;
}

}  // namespace ktvhd_tool
