// serve: a disk (or the children of a folder) over NBD, through nbdkit and
// the ktvhd plugin, until the tool is asked to stop.
#pragma once

#include "cli/command_context.h"

namespace ktvhd_tool {

CommandDefinition ServeCommand();

}  // namespace ktvhd_tool
