// What the attachment tests need from the machine, and small helpers for
// scratch files, device I/O and outside tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attach/environment.h"
#include "ktvhd_test/environment.h"
#include "ktvhd_test/fuse_ring.h"
#include "ktvhd_test/page_cache.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"

namespace attach_test {

// Empty when this process can attach disks (root, loop devices, FUSE, the
// server program built in a root-only tree); otherwise the skip message,
// its named reason first (ktvhd_test/environment.h).
std::string AttachUnavailableReason();

// The server program built with this tree.
std::string ServerPath();

// How this run's attachments serve FUSE: through the kernel's FUSE ring
// where the kernel has one (asked for by the tests; the servers' default is
// /dev/fuse), or through /dev/fuse reads alone when KTVHD_TEST_FUSE=classic
// (ctest runs every attaching test both ways).
bool TestUsesFuseRing();
// The service's environment for this run (virtdisk_testing's
// virtdisk/service_environment.h): the machine's, with every server asking
// for the ring on the ring's run, and kept off it on the classic run.
attach::Environment* ServiceEnvironmentForRun();

// This run's environment (the machine's, on the ring or off it as the run
// says) with its state directories under a root of its own, for the tests
// that kill a server and then look at what it left. A dead server's state
// directory in the machine's root is any attaching process's to sweep, and
// other runs on the machine attach whenever they like; under a private root
// only the test itself sees it. The root is made when it is missing.
class PrivateRootEnvironment final : public attach::Environment {
 public:
  explicit PrivateRootEnvironment(std::string root);
  vhd::Env& engine() override;
  const std::string& state_root() const override { return root_; }
  bool Privileged() override;
  DWORD StartServer(const std::string& server_path, attach::Launch launch,
                    std::string* device) override;
  DWORD ReleaseDevice(const attach::StateDir& dir, bool refuse_if_in_use,
                      bool* had_device) override;
  bool DeviceStateDir(const std::string& device, attach::StateDir* dir) override;

 private:
  std::string root_;
};

// True when the program is found on PATH (for mkfs.ext4, sfdisk and such).
bool HaveTool(const std::string& name);

// Runs a program (looked up on PATH) with stdin from input; returns its exit
// status, or -1 when it could not be run. Output goes to *output if given.
int RunTool(const std::vector<std::string>& argv, const std::string& input = "",
            std::string* output = nullptr);

using ktvhd_test::DirtyPages;
using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

// Creates a sparse file of size bytes.
void MakeSparseFile(const std::string& path, uint64_t size);
std::vector<uint8_t> ReadFileAt(const std::string& path, uint64_t offset, size_t length);
void WriteFileAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data);

// Direct (uncached) I/O on a device: what the disk really holds now. 0 or
// errno; length and offset are multiples of 4096.
int ReadDevice(const std::string& device, uint64_t offset, size_t length,
               std::vector<uint8_t>* data);
int WriteDevice(const std::string& device, uint64_t offset, const std::vector<uint8_t>& data);
uint64_t DeviceSize(const std::string& device);

// /sys/block/<name>/<attribute>, trimmed; empty when missing.
std::string SysfsAttribute(const std::string& device_name, const std::string& attribute);
bool PathExists(const std::string& path);

// Waits up to timeout_ms for condition; false on timeout.
template <typename Condition>
bool WaitFor(Condition condition, int timeout_ms);

}  // namespace attach_test

#include <chrono>
#include <thread>

template <typename Condition>
bool attach_test::WaitFor(Condition condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
