#include "engine_disk.h"

#include <cstdio>

#include "command_context.h"
#include "library_calls.h"

namespace ktvhd_tool {

MaybeFailure DiskFileOf(const std::string& argument, std::string* file) {
  const std::string disk = PathArgument(argument);
  if (!HasLinkExtension(disk)) {
    *file = disk;
    return std::nullopt;
  }
  return ResolveLink(disk, file);
}

Failure EngineFailure(const std::string& action, const std::string& path, uint32_t status) {
  Failure failure;
  failure.action = action;
  failure.path = path;
  failure.code = status;
  return failure;
}

std::string HumanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  uint64_t whole = bytes;
  while (whole >= 1024 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    whole /= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " B";
  const uint64_t scale = uint64_t{1} << (10 * unit);
  if (bytes % scale == 0) return std::to_string(bytes / scale) + " " + kUnits[unit];
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", static_cast<double>(bytes) / static_cast<double>(scale),
                kUnits[unit]);
  return text;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace ktvhd_tool
