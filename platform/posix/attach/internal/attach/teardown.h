// Taking an attachment apart in the one order that works: the loop device
// first (the FUSE mount stays busy while a loop is bound to it), then the
// mount, after which the server exits and the state directory can go.
#pragma once

#include <chrono>

#include "attach/environment.h"
#include "attach/state_dir.h"
#include "win32/types.h"

namespace attach {

// The system's side of Environment::ReleaseDevice (environment.h): unbinds
// every loop device bound to the directory's disk file, then unmounts the
// disk file. With refuse_if_in_use nothing is changed while a
// volume of the disk is mounted (ERROR_DEVICE_IN_USE). *had_device tells
// whether there was a device to unbind.
DWORD ReleaseDevice(const StateDir& dir, bool refuse_if_in_use, bool* had_device);

// Waits until the server has let go of the directory's lock, then owns it.
// ERROR_TIMEOUT when it does not in time.
DWORD AwaitOwnership(const StateDir& dir, std::chrono::milliseconds timeout,
                     base::UniqueFd* lock_fd);

// Clears every state directory under the environment's root whose server is
// gone, unless a volume of its device is still mounted.
void SweepStaleStateDirs(Environment& env);

}  // namespace attach
