// The environment the virtual disk service works in (attach/environment.h):
// the machine itself, unless a test puts a double in its place. Tests only:
// a program never calls this.
#pragma once

#include "attach/environment.h"

#if defined(__GNUC__)
#define KTVHD_VIRTDISK_TESTING_API __attribute__((visibility("default")))
#else
#define KTVHD_VIRTDISK_TESTING_API
#endif

namespace virtdisk {

// From now on every call of the service works in env (nullptr: the
// machine's again). Set it while no handle is open: a handle keeps the
// environment it was opened in, and env must outlive it.
KTVHD_VIRTDISK_TESTING_API void UseEnvironment(attach::Environment* env);

}  // namespace virtdisk
