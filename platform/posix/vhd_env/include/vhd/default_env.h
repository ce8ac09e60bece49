// The platform's engine environment, for code that builds on every face:
// DefaultEnv() and DefaultFileSystem().
#pragma once

#include "vhd/posix_env.h"
#include "vhd/posix_file_system.h"
