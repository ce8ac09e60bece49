// Everything "ktvhd info" shows about a disk, and its text and JSON forms
// (the demo shows the same): the identity facts, the parent and the
// attachment as the library's queries answer them, and what the files
// themselves say, level by level, through the engine (chain_facts.h).
// The files are read first, each once; where they open as a whole chain
// the library would open alike, they give the library's answers too, and
// the attachment comes from its record, so no file is opened twice. Where
// they do not, the library is asked, as it explains a failure best. Where
// the platform's virtual disk service does not answer at all (Wine), the
// files alone give the identity facts and the attachment is unknown.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/json_text.h"
#include "library/library_calls.h"
#include "toolkit/chain_facts.h"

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
  // False when the virtual disk service does not answer (ERROR_CALL_NOT_
  // IMPLEMENTED): the facts above then come from the files, and whether
  // the disk is attached is unknown.
  bool service_available = true;
  bool attached_known = true;
  bool attached = false;
  bool device_known = false;
  std::string device;
  // What the files say; files_known is false when the engine could not
  // read the disk's own file.
  bool files_known = false;
  ChainFacts files;
  // Queries that failed after the identifier was read; what they would
  // have shown is reported as unknown.
  std::vector<Failure> problems;
};

struct DiskInfoQuery {
  // Ask the library's queries even where the files' facts answer them all
  // (a healthy chain): for their diagnostic lines (--verbose), or to show
  // the library at work (the demo). The answers are the same.
  bool ask_library = false;
  // Called when the engine cannot open the disk's file, before any library
  // query: a failure it returns is the answer (a file of another format).
  std::function<MaybeFailure()> when_unopened;
};

// Fails only when the disk's identifier cannot be read (it is then not an
// openable disk); later failures land in info->problems.
MaybeFailure QueryDiskInfo(const std::string& disk, DiskInfo* info,
                           const DiskInfoQuery& query = DiskInfoQuery());

std::vector<std::string> DiskInfoLines(const DiskInfo& info);
JsonObject DiskInfoJson(const DiskInfo& info);

}  // namespace ktvhd_tool
