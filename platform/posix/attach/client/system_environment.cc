// The attachment client's environment on the machine itself.
#include <unistd.h>

#include "attach/environment.h"
#include "attach/loop_device.h"
#include "attach/teardown.h"
#include "vhd_env/default_env.h"
#include "win32/errors.h"

namespace attach {

namespace {

class SystemEnvironmentImpl final : public Environment {
 public:
  vhd::Env& engine() override { return vhd_env::DefaultEnv(); }
  const std::string& state_root() const override { return root_; }
  bool Privileged() override { return geteuid() == 0; }

  DWORD StartServer(const std::string& server_path, Launch launch, std::string* device) override {
    // Opened and checked once; exactly this file runs as the server.
    base::UniqueFd program;
    DWORD code = server_path.empty() ? OpenInstalledServer(&program)
                                     : OpenServerProgram(server_path, &program);
    if (code != ERROR_SUCCESS) return code;
    launch.program_fd = program.get();
    return LaunchServer(launch, device);
  }

  DWORD ReleaseDevice(const StateDir& dir, bool refuse_if_in_use, bool* had_device) override {
    return attach::ReleaseDevice(dir, refuse_if_in_use, had_device);
  }

  bool DeviceStateDir(const std::string& device, StateDir* dir) override {
    int index = 0;
    std::string backing;
    return WholeLoopDevice(device, &index) && LoopBackingFile(index, &backing) &&
           StateDir::ForDiskFile(root_, backing, dir);
  }

 private:
  const std::string root_ = kStateRoot;
};

}  // namespace

Environment& SystemEnvironment() {
  static SystemEnvironmentImpl* env = new SystemEnvironmentImpl();
  return *env;
}

}  // namespace attach
