// The platform's engine environment, for code that builds on every face:
// DefaultEnv() and DefaultFileSystem().
#pragma once

#include "vhd/windows_env.h"
