#include "toolkit/engine_disk.h"

#include <algorithm>
#include <cstdio>

#include "cli/command_context.h"
#include "library/library_calls.h"

namespace ktvhd_tool {

MaybeFailure DiskFileOf(const std::string& argument, std::string* file) {
  const std::string disk = PathArgument(argument);
  if (MaybeFailure failure = PathFailure("open the disk", disk)) return failure;
  if (!HasLinkExtension(disk)) {
    *file = disk;
    return std::nullopt;
  }
  return ResolveLink(disk, file);
}

MaybeFailure PathFailure(const std::string& action, const std::string& path) {
  return CheckPathLength(path, action, path);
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
  constexpr size_t kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);
  // The largest unit that counts the size exactly in a short number
  // (2040 GiB, not 2.0 TiB); failing that, one decimal of the largest unit
  // below the size.
  for (size_t unit = kUnitCount - 1; unit > 0; --unit) {
    const uint64_t scale = uint64_t{1} << (10 * unit);
    if (bytes >= scale && bytes % scale == 0 && bytes / scale < 100000) {
      return std::to_string(bytes / scale) + " " + kUnits[unit];
    }
  }
  size_t unit = 0;
  while (unit + 1 < kUnitCount && bytes >= (uint64_t{1} << (10 * (unit + 1)))) ++unit;
  if (unit == 0) return std::to_string(bytes) + " B";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s",
                static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * unit)),
                kUnits[unit]);
  return text;
}

std::string HumanBytesWithCount(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return HumanBytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string HumanBytesWithCountIn(uint64_t bytes, uint64_t other) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  constexpr size_t kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);
  const uint64_t larger = std::max(bytes, other);
  const uint64_t smaller = std::min(bytes, other);
  // The unit HumanBytes shows the larger figure in: the largest that
  // counts it exactly in a short number, else the largest below it.
  size_t unit = 0;
  for (size_t u = kUnitCount - 1; u > 0 && unit == 0; --u) {
    const uint64_t scale = uint64_t{1} << (10 * u);
    if (larger >= scale && larger % scale == 0 && larger / scale < 100000) unit = u;
  }
  if (unit == 0) {
    while (unit + 1 < kUnitCount && larger >= (uint64_t{1} << (10 * (unit + 1)))) ++unit;
  }
  // Where the smaller figure would read "0.0", a smaller unit for both, as
  // long as the larger still reads as a short number in it.
  while (unit > 0 && smaller < (uint64_t{1} << (10 * unit)) &&
         larger / (uint64_t{1} << (10 * (unit - 1))) < 100000) {
    --unit;
  }
  if (unit == 0) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const std::string count = " (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)");
  const uint64_t scale = uint64_t{1} << (10 * unit);
  if (bytes % scale == 0) return std::to_string(bytes / scale) + " " + kUnits[unit] + count;
  char text[48];
  std::snprintf(text, sizeof(text), "%.1f %s",
                static_cast<double>(bytes) / static_cast<double>(scale), kUnits[unit]);
  return text + count;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace ktvhd_tool
