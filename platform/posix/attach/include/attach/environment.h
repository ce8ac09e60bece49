// What the attachment client and the virtual disk service need of the
// machine, in one place, so that their own logic (state directories, the
// record, sweeping what dead servers left, lifetimes, refusals) runs the
// same over a double as over the system:
//
//   engine()          files, clock and randomness: the engine's environment
//   state_root()      the folder that holds the state directories
//   Privileged()      may this process attach and detach (root)
//   StartServer()     process launch: the server program, up to its report
//   ReleaseDevice()   the kernel's side of an attachment: its loop devices
//                     and its FUSE mount, taken apart
//   DeviceStateDir()  which state directory a device path belongs to
//
// The state directories themselves are real folders and locks under
// state_root() either way (attach/state_dir.h): a double points the root at
// a scratch folder, where everything but the kernel's side works unprivileged.
#pragma once

#include <string>

#include "attach/server_launch.h"
#include "attach/state_dir.h"
#include "vhd/env.h"
#include "win32/types.h"

namespace attach {

class Environment {
 public:
  virtual ~Environment() = default;

  virtual vhd::Env& engine() = 0;
  virtual const std::string& state_root() const = 0;
  virtual bool Privileged() = 0;

  // Starts the server for launch (program_fd is left to this call: it opens
  // and checks server_path, or the installed server when that is empty) and
  // waits for its report, as LaunchServer does. ERROR_NOT_SUPPORTED when
  // there is no server program that may run.
  virtual DWORD StartServer(const std::string& server_path, Launch launch, std::string* device) = 0;

  // Unbinds every loop device bound to the directory's disk file, then
  // unmounts it, as the client's ReleaseDevice (attach/teardown.h,
  // attach_internal) says.
  virtual DWORD ReleaseDevice(const StateDir& dir, bool refuse_if_in_use, bool* had_device) = 0;

  // The state directory of the attachment whose whole-disk device is
  // device ("/dev/loopN" or another path of that node); false for anything
  // else.
  virtual bool DeviceStateDir(const std::string& device, StateDir* dir) = 0;
};

// The machine itself: the engine's POSIX environment, /run/ktvhd, root, the
// installed server program, the kernel's loop devices and mounts. Lives as
// long as the process.
Environment& SystemEnvironment();

}  // namespace attach
