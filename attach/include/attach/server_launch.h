// Starting the server program and waiting for its report.
#pragma once

#include <string>
#include <vector>

#include "attach/server_protocol.h"
#include "win32/types.h"

namespace ktattach {

// The server installed with this library: next to the shared library that
// holds this code (the build tree and bundled installs), else in the install
// tree's libexec folder. Only a root-owned file nobody else may write counts;
// PATH and the environment play no part. Empty when there is none.
std::string InstalledServerPath();

struct Launch {
  std::string server_path;
  ServerOptions options;
  int lock_fd = -1;             // the state directory's lock, held
  int lease_fd = -1;            // read end of the lease pipe, or -1 (permanent)
  std::vector<int> level_fds;   // the disk's own file first
};

// Spawns the server in a session of its own and waits for its report: 0 with
// *device set once the device is ready, else the error it reported (the
// server has cleared the state directory by then). ERROR_GEN_FAILURE when
// it ended without a word, ERROR_TIMEOUT when it took too long.
DWORD LaunchServer(const Launch& launch, std::string* device);

}  // namespace ktattach
