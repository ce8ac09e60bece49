// The attachment client's name for the descriptor owner (descriptors
// handed between the client, the server launch and the state directories).
#pragma once

#include "posix/unique_fd.h"

namespace ktattach {

using UniqueFd = ktposix::UniqueFd;

}  // namespace ktattach
