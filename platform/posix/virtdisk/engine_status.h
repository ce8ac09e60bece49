// The service hands the engine's results on unchanged: a vhd::Status is the
// platform's error number (engine_status_numbers.h holds every constant to
// it), so the conversion changes the type and never the value.
#pragma once

#include "win32/errors.h"
#include "win32/types.h"
// After the platform's numbers, which it checks the engine's against.
#include "engine_status_numbers.h"

namespace virtdisk {

constexpr DWORD ErrorOf(vhd::Status status) { return vhd::StatusCode(status); }

}  // namespace virtdisk
