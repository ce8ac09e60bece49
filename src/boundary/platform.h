// The one header through which the library reaches its platform: the Win32
// API surface, from the system's headers on Windows and from our own
// platform layer elsewhere. The build chooses which by the include path.
#pragma once

#include <ktvhd_platform.h>
