// Everything "ktvhd info" shows about a disk, gathered with the library's
// queries, and its text and JSON forms (the demo shows the same).
#pragma once

#include <string>
#include <vector>

#include "failure.h"
#include "json_text.h"
#include "library_calls.h"

namespace ktvhd_tool {

struct DiskInfo {
  std::string disk;
  bool link_name = false;  // ".ktl": the library resolves it first
  bool resolved_known = false;
  std::string resolved;
  std::string identifier;
  bool parent_known = false;
  ParentKind parent_kind = ParentKind::kBaseDisk;
  std::string parent;
  bool parent_identifier_known = false;
  std::string parent_identifier;
  size_t levels = 1;  // the disk and the parents below it that open
  bool attached = false;
  bool device_known = false;
  std::string device;
  // Queries that failed after the identifier was read; what they would
  // have shown is reported as unknown.
  std::vector<Failure> problems;
};

// Fails only when the disk's identifier cannot be read (it is then not an
// openable disk); later failures land in info->problems.
MaybeFailure QueryDiskInfo(const std::string& disk, DiskInfo* info);

std::vector<std::string> DiskInfoLines(const DiskInfo& info);
JsonObject DiskInfoJson(const DiskInfo& info);

}  // namespace ktvhd_tool
