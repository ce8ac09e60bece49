#include "attach_test/environment_double.h"

#include <fcntl.h>
#include <poll.h>

#include "attach/attachment_record.h"
#include "vhd_env/default_env.h"
#include "win32/errors.h"

namespace attach_test {

vhd::Status SetClockEnv::Open(const std::string& path, vhd::FileAccess access,
                              std::unique_ptr<vhd::File>* file) {
  return vhd_env::DefaultEnv().Open(path, access, file);
}
vhd::Status SetClockEnv::Create(const std::string& path, std::unique_ptr<vhd::File>* file) {
  return vhd_env::DefaultEnv().Create(path, file);
}
vhd::Status SetClockEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  return vhd_env::DefaultEnv().RenameNoReplace(from, to);
}
vhd::Status SetClockEnv::Remove(const std::string& path) {
  return vhd_env::DefaultEnv().Remove(path);
}
vhd::Status SetClockEnv::SyncFolder(const std::string& folder) {
  return vhd_env::DefaultEnv().SyncFolder(folder);
}
vhd::Status SetClockEnv::Exists(const std::string& path, bool* exists) {
  return vhd_env::DefaultEnv().Exists(path, exists);
}
vhd::Status SetClockEnv::RealPath(const std::string& path, std::string* real) {
  return vhd_env::DefaultEnv().RealPath(path, real);
}
vhd::Status SetClockEnv::CurrentFolder(std::string* folder) {
  return vhd_env::DefaultEnv().CurrentFolder(folder);
}
vhd::Status SetClockEnv::FillRandom(void* data, size_t size) {
  return vhd_env::DefaultEnv().FillRandom(data, size);
}

EnvironmentDouble::EnvironmentDouble(std::string state_root) : root_(std::move(state_root)) {}

EnvironmentDouble::~EnvironmentDouble() = default;

DWORD EnvironmentDouble::StartServer(const std::string& server_path, attach::Launch launch,
                                     std::string* device) {
  (void)server_path;
  ServeLeases();
  if (server == Server::kMissing) return ERROR_NOT_SUPPORTED;
  launches_.push_back(launch.options);
  const attach::StateDir dir(launch.options.state_dir);
  switch (server) {
    case Server::kServes:
      break;
    case Server::kReportsError:
      attach::RemoveStateDir(dir);
      return server_error;
    case Server::kDiesSilently:
    case Server::kMissing:
      return ERROR_GEN_FAILURE;
  }
  PretendServer pretend;
  pretend.lock.Reset(fcntl(launch.lock_fd, F_DUPFD_CLOEXEC, 0));
  if (launch.lease_fd >= 0) pretend.lease.Reset(fcntl(launch.lease_fd, F_DUPFD_CLOEXEC, 0));
  const std::string name = "/dev/loop" + std::to_string(next_index_++);

  attach::AttachmentRecord record;
  record.device = name;
  record.image = launch.options.level_paths[0];
  record.ancestors.assign(launch.options.level_paths.begin() + 1, launch.options.level_paths.end());
  record.read_only = launch.options.read_only;
  record.permanent = launch.options.permanent;
  record.no_drive_letter = launch.options.no_drive_letter;
  record.server_pid = 0;  // no process whose descriptors could be looked at
  record.attached_at = clock_env.NowUnixSeconds();
  if (!attach::WriteAttachmentRecord(dir.record_path(), record)) return ERROR_GEN_FAILURE;
  servers_[name] = std::move(pretend);
  bound_[name].state_dir = dir.path();
  *device = name;
  return ERROR_SUCCESS;
}

DWORD EnvironmentDouble::ReleaseDevice(const attach::StateDir& dir, bool refuse_if_in_use,
                                       bool* had_device) {
  ServeLeases();
  *had_device = false;
  std::vector<std::string> devices;
  for (const auto& entry : bound_) {
    if (entry.second.state_dir == dir.path()) {
      if (refuse_if_in_use && entry.second.in_use) return ERROR_DEVICE_IN_USE;
      devices.push_back(entry.first);
    }
  }
  for (const std::string& device : devices) {
    bound_.erase(device);
    *had_device = true;
  }
  // Unmounted, the server ends and lets go of the lock; the directory is
  // the detacher's to clear.
  for (auto it = servers_.begin(); it != servers_.end();) {
    auto bound = bound_.find(it->first);
    it = bound == bound_.end() ? servers_.erase(it) : std::next(it);
  }
  return ERROR_SUCCESS;
}

bool EnvironmentDouble::DeviceStateDir(const std::string& device, attach::StateDir* dir) {
  ServeLeases();
  auto it = bound_.find(device);
  if (it == bound_.end()) return false;
  *dir = attach::StateDir(it->second.state_dir);
  return true;
}

void EnvironmentDouble::ServeLeases() {
  std::vector<std::string> ended;
  for (const auto& entry : servers_) {
    if (!entry.second.lease.valid()) continue;
    pollfd p = {entry.second.lease.get(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) ended.push_back(entry.first);
  }
  for (const std::string& device : ended) EndBySelf(device);
}

void EnvironmentDouble::EndBySelf(const std::string& device) {
  auto bound = bound_.find(device);
  // A mounted volume keeps the device, and so the server, until unmounted.
  if (bound != bound_.end() && bound->second.in_use) return;
  if (bound != bound_.end()) {
    attach::RemoveStateDir(attach::StateDir(bound->second.state_dir));
    bound_.erase(bound);
  }
  servers_.erase(device);
}

void EnvironmentDouble::KillServer(const std::string& device) { servers_.erase(device); }

void EnvironmentDouble::SetInUse(const std::string& device, bool in_use) {
  auto it = bound_.find(device);
  if (it != bound_.end()) it->second.in_use = in_use;
}

}  // namespace attach_test
