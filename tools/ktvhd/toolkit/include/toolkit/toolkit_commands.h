// The toolkit commands, which work on the files through the VHD engine
// rather than through the library's exports: map, check, repair, convert
// and resize, as the command table takes them (each entry names its
// handler, which lies beside it), and create's engine path, for where the
// export cannot make what is asked for (fixed disks, exact sizes, block
// sizes).
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_context.h"

namespace ktvhd_tool {

CommandDefinition MapCommand();
CommandDefinition CheckCommand();
CommandDefinition RepairCommand();
CommandDefinition ConvertCommand();
CommandDefinition ResizeCommand();

// A new base disk made by the engine (what the export cannot make).
MaybeFailure CreateDiskFile(const std::string& disk, bool fixed, uint64_t size,
                            uint32_t block_size);

}  // namespace ktvhd_tool
