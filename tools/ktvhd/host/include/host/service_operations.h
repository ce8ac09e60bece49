// Merge and compaction through the platform's virtual disk service in its
// asynchronous form (an OVERLAPPED naming an event, then
// GetVirtualDiskOperationProgress until the event is set), so that the
// same code reports progress on both faces: over the system's service on
// Windows, over the virtdisk archive on Linux. The library's exports have
// no progress, so for -p the tool opens the disk itself, as the exports do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/wide_text.h"

namespace ktvhd_tool {

// Called with the service's values while the operation runs.
using ServiceProgress = std::function<void(uint64_t done, uint64_t total)>;

struct ServiceResult {
  uint32_t code = 0;  // 0: done
  std::string call;   // the service call that failed
};

// disk is the disk's own file (a link already resolved). The merge opens
// depth + 1 levels for writing, as KTVHD_Merge does; the compaction opens
// for metadata operations and a read-only attachment and attaches the disk
// read-only for the time of the compaction, as KTVHD_Compact does (a failed
// attachment does not stop it).
ServiceResult MergeThroughService(const WideString& disk, uint32_t depth,
                                  const ServiceProgress& progress);
ServiceResult CompactThroughService(const WideString& disk, const ServiceProgress& progress);

}  // namespace ktvhd_tool
