// A double of the attachment environment (attach/environment.h) that needs
// no root: the state root is a folder of a scratch folder, and "servers" are
// played in this process. A pretend server does what the real one does to
// the state directory (holds the lock it inherited, writes the record, ends
// the attachment when its lease ends) and pretends the kernel's side: a
// device "/dev/loopN" (N from 100 on) that stays bound until released, even
// after its server died, and that a pretend mounted volume keeps busy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "attach/environment.h"
#include "base/unique_fd.h"
#include "win32/types.h"

namespace attach_test {

// The engine's POSIX files, a clock that shows what it is set to, and the
// system's randomness.
class SetClockEnv final : public vhd::Env {
 public:
  vhd::Status Open(const std::string& path, vhd::FileAccess access,
                   std::unique_ptr<vhd::File>* file) override;
  vhd::Status Create(const std::string& path, std::unique_ptr<vhd::File>* file) override;
  vhd::Status RenameNoReplace(const std::string& from, const std::string& to) override;
  vhd::Status Remove(const std::string& path) override;
  vhd::Status SyncFolder(const std::string& folder) override;
  vhd::Status Exists(const std::string& path, bool* exists) override;
  vhd::Status RealPath(const std::string& path, std::string* real) override;
  vhd::Status CurrentFolder(std::string* folder) override;
  int64_t NowUnixSeconds() override { return now; }
  vhd::Status FillRandom(void* data, size_t size) override;

  int64_t now = 1766500000;
};

class EnvironmentDouble final : public attach::Environment {
 public:
  // How the next servers started behave.
  enum class Server {
    kServes,        // sets up and reports its device
    kReportsError,  // clears the state directory and reports server_error
    kDiesSilently,  // ends without a word, leaving the directory to the attacher
    kMissing,       // there is no server program that may run
  };

  // state_root: a folder that need not exist yet.
  explicit EnvironmentDouble(std::string state_root);
  ~EnvironmentDouble() override;

  vhd::Env& engine() override { return clock_env; }
  const std::string& state_root() const override { return root_; }
  bool Privileged() override { return privileged; }
  DWORD StartServer(const std::string& server_path, attach::Launch launch,
                    std::string* device) override;
  DWORD ReleaseDevice(const attach::StateDir& dir, bool refuse_if_in_use,
                      bool* had_device) override;
  bool DeviceStateDir(const std::string& device, attach::StateDir* dir) override;

  // What the real servers would notice by themselves: a lease whose every
  // write end is gone ends its attachment.
  void ServeLeases();
  // The server behind device dies (kill -9): its lock goes, the device stays.
  void KillServer(const std::string& device);
  // A volume of the device is mounted (or no longer).
  void SetInUse(const std::string& device, bool in_use);
  bool Bound(const std::string& device) const { return bound_.count(device) != 0; }
  // Every server started so far, as it was started.
  const std::vector<attach::ServerOptions>& launches() const { return launches_; }

  bool privileged = true;
  Server server = Server::kServes;
  DWORD server_error = 1117;  // ERROR_IO_DEVICE
  SetClockEnv clock_env;

 private:
  struct PretendServer {
    base::UniqueFd lock;   // the inherited lock: the attachment's liveness
    base::UniqueFd lease;  // the lease's read end, or none
  };
  struct PretendDevice {
    std::string state_dir;
    bool in_use = false;
  };
  // The server ends the attachment itself, as after its lease ended.
  void EndBySelf(const std::string& device);

  const std::string root_;
  int next_index_ = 100;
  std::map<std::string, PretendServer> servers_;  // by device
  std::map<std::string, PretendDevice> bound_;    // by device
  std::vector<attach::ServerOptions> launches_;
};

}  // namespace attach_test
