// What the engine-based commands share: the file a disk argument names
// (a ".ktl" link's target) and engine failures in the tool's terms.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_context.h"
#include "cli/failure.h"

namespace ktvhd_tool {

// The disk argument made absolute; for a ".ktl" name, the path the link
// resolves to. A link that cannot be resolved, or a path too long for the
// library, is a failure.
MaybeFailure DiskFileOf(const std::string& argument, std::string* file);

// A path longer than the library's 259 characters, refused as the library
// would, so that the commands that reach the engine alone take paths of the
// lengths every other command takes.
MaybeFailure PathFailure(const std::string& action, const std::string& path);

// With -U (--force-share): whether a writer holds file's lock, in which
// case a warning says the figures read may be moving and the caller reads
// without locks. False without -U, or when no writer holds it.
bool ReadBesideAWriter(const CommandContext& context, const std::string& file);

// A failed engine call on path: no export was called, so no call name.
Failure EngineFailure(const std::string& action, const std::string& path, uint32_t status);

// "2 MiB", "1.5 GiB", "512 B": a byte count for people.
std::string HumanBytes(uint64_t bytes);

// "20 GiB (21474836480 bytes)"; below 1 KiB only the count, "512 bytes".
std::string HumanBytesWithCount(uint64_t bytes);

// The two figures of a pair in one unit: the one HumanBytesWithCount gives
// the larger, or a smaller one where the other figure would read as 0.0
// ("64.0 MiB (67125248 bytes)" beside "64.0 MiB (67109376 bytes)", not
// "65552 KiB" beside "64.0 MiB"; "8192 KiB" beside "6.5 KiB").
std::string HumanBytesWithCountIn(uint64_t bytes, uint64_t other);

// "0x200000"
std::string Hex(uint64_t value);

}  // namespace ktvhd_tool
