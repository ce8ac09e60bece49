// Crash and error tests over the fault-injecting double: the faults, and
// an operation run once per mutation it makes with the fault at that
// mutation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vhd_test/fault_injection.h"

namespace vhd_test {

enum class Fault {
  kCut,               // power lost: only what was synced survives
  kCutKeepingNewest,  // ... and the newest unsynced write of each file
  kCutKeepingAll,     // ... and every write before the cut (a torn sequence)
  kDiskFull,          // ENOSPC from that mutation on (a full disk stays full)
  kIoError,           // EIO at that mutation only
  // Not in kAllFaults: power lost while the newest unsynced write of each
  // file was under way, only its first (or last) sector on the disk.
  kCutTearingFirst,
  kCutTearingLast,
};

extern const Fault kAllFaults[5];

const char* FaultName(Fault fault);

// Arms the fault at mutation n (0: none).
void ArmFault(FaultInjectingEnv& env, Fault fault, uint64_t n);

// Runs op through a fault-injecting environment once per mutation it makes,
// with the fault at that mutation, on the folder's files as they were at
// the start (restored before every run); then check(completed) looks at
// what the real files hold. Returns how many mutations a clean run makes.
uint64_t InjectAtEveryMutation(const std::string& folder, Fault fault,
                               const std::function<void(vhd::Env&)>& op,
                               const std::function<void(bool completed)>& check);

}  // namespace vhd_test
