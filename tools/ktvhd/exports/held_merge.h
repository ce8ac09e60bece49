// merge of a level whose disk is in use: asked of the process that holds
// its chain (host/holders.h), which merges it while the disk stays
// attached or served.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_context.h"
#include "host/holders.h"

namespace ktvhd_tool {

// disk is the level as given (absolute), file the file holding it; the
// holder holds it below the top (holder.index > 0).
int RunHeldMerge(const CommandContext& context, const std::string& disk, const std::string& file,
                 uint32_t depth, const ChainHolder& holder);

}  // namespace ktvhd_tool
