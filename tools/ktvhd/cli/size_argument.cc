/*
 * Parses sizes typed on the command line into bytes, with units based on 1024 and a bare number
 * counting mebibytes.
 */
#include "cli/size_argument.h"

#include <cctype>

namespace ktvhd_tool {

const char* const kDiskSizeRule =
    "whole sectors (a multiple of 512 bytes) from 3 MiB to 2040 GiB: a number with K, M, G or T "
    "(64M, 20G, 1T; KiB, MiB, GiB or TiB the same), bytes with B (3145728B), or a bare number of "
    "mebibytes";

bool HasSizeSuffix(const std::string& text) {
  const size_t digits = text.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string::npos;
}

// Accepts any size above zero that fits 64 bits; the range and the sector rule in kDiskSizeRule
// are not tested here. When it returns false, *bytes is unchanged.
bool ParseByteSize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  uint64_t number = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    // Tested before multiplying, because unsigned overflow would wrap without a sign.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0 || number == 0) return false;
  std::string suffix = text.substr(digits);
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned shift = 0;
  if (suffix.empty()) {
    shift = 20;  // mebibytes, as --size has always counted
  } else if (suffix == "B") {
    shift = 0;
  } else {
    const std::string units = "KMGT";
    const size_t unit = units.find(suffix[0]);
    const std::string rest = suffix.substr(1);
    // "GB" is refused: it could mean 10^9 as well as 2^30.
    if (unit == std::string::npos || !(rest.empty() || rest == "IB")) return false;
    // K, M, G and T give 10, 20, 30 and 40: 64M is 64 << 20, or 67108864 bytes.
    shift = static_cast<unsigned>(10 * (unit + 1));
  }
  if (shift != 0 && number > (UINT64_MAX >> shift)) return false;
  *bytes = number << shift;
  return true;
}

}  // namespace ktvhd_tool
