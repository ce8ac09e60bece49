#include "ktvhd_test/wide_text.h"

#include <stdexcept>

namespace ktvhd_test {

std::u16string Wide(const std::string& utf8) {
  const auto refuse = [&utf8]() { return std::runtime_error("not UTF-8: " + utf8); };
  std::u16string wide;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The sequence's length, and the smallest code point it may carry (a
    // longer form than needed is not UTF-8).
    size_t length = 1;
    char32_t point = lead, least = 0;
    if (lead >= 0xf0 && lead < 0xf5) {
      length = 4, point = lead & 0x07, least = 0x10000;
    } else if (lead >= 0xe0) {
      length = 3, point = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xc0) {
      length = 2, point = lead & 0x1f, least = 0x80;
    } else if (lead >= 0x80) {
      throw refuse();
    }
    if (lead >= 0xf5 || i + length > utf8.size()) throw refuse();
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xc0) != 0x80) throw refuse();
      point = (point << 6) | (next & 0x3f);
    }
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point < 0xe000)) throw refuse();
    if (point >= 0x10000) {
      wide.push_back(static_cast<char16_t>(0xd800 + ((point - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xdc00 + ((point - 0x10000) & 0x3ff)));
    } else {
      wide.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return wide;
}

}  // namespace ktvhd_test
