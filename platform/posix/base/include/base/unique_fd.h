// The base platform's name for the descriptor owner.
#pragma once

#include "posix/unique_fd.h"

namespace ktplat {

using UniqueFd = ktposix::UniqueFd;

}  // namespace ktplat
