// The kernel's FUSE ring as tests and benchmarks see it: whether the kernel
// has it (the fuse.enable_uring parameter) and allows it, allowing it for a
// test run, and how many io_uring instances a server holds (one per queue
// when it serves on the ring), all looked at from outside the server.
#pragma once

#include <sys/types.h>

namespace ktvhd_test {

bool KernelHasFuseRing();
bool KernelAllowsFuseRing();

// Allows the ring (root only, where the kernel has it) until this process
// ends. The parameter only lets a server that asks for the ring have it;
// turning it off again leaves running ring servers serving (this kernel
// looks at it at INIT), and one caught between its INIT and its
// registration falls back to /dev/fuse. Still, every process that relies on
// it holds a shared lock, and only the last of them puts back what the
// first found, so that no concurrent test or benchmark has its ring
// refused halfway.
void AllowFuseRingUntilExit();

// The io_uring instances process pid holds (from /proc/PID/fd); -1 when
// they cannot be counted.
int IoUringInstances(pid_t pid);

// The kernel's count of FUSE ring queues: one per possible CPU.
int FuseRingQueues();

}  // namespace ktvhd_test
