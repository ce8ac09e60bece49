// Platform error numbers for code that is written against the error names
// only (the VHD engine): on Windows, the system's own (winerror.h, through
// windows.h, which defines the types the names are cast to), and the
// virtual disk service's codes mingw-w64 lacks.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include "virtdisk_errors.h"
