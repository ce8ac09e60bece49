#include "disk_info.h"

#include "host/error_codes.h"
#include "host/attachments.h"
#include "host/host_system.h"
#include "library/chain_walk.h"
#include "toolkit/chain_facts_text.h"

namespace ktvhd_tool {
namespace {

// Without the service: the identity facts as the disk's files record them.
void TakeIdentityFromTheFiles(DiskInfo* info) {
  const ChainFacts& files = info->files;
  const LevelFacts& disk = files.levels.front();
  info->identifier = disk.identifier;
  info->attached_known = false;
  info->levels = files.levels.size();
  info->parent_known = true;
  if (disk.type != "differencing") {
    info->parent_kind = ParentKind::kBaseDisk;
  } else {
    info->parent_identifier = disk.parent_identifier;
    info->parent_identifier_known = true;
    if (files.levels.size() > 1) {
      info->parent_kind = ParentKind::kParent;
      info->parent = files.levels[1].path;
    } else if (!files.break_path.empty()) {
      info->parent_kind = ParentKind::kParent;
      info->parent = files.break_path;
    } else {
      info->parent_kind = ParentKind::kNoLocation;
    }
  }
  if (files.chain_break) info->problems.push_back(*files.chain_break);
}

// The files were read: what the host file system has allocated for each.
void NoteHostAllocation(DiskInfo* info) {
  info->files_known = true;
  for (LevelFacts& level : info->files.levels) {
    level.host_allocated_known = AllocatedOnHost(level.path, &level.host_allocated_bytes);
  }
}

// Whether the files' facts give every answer the library's queries would,
// so that none of them need open the chain again: the engine opened the
// whole chain (as the service's opens of it and of each of its levels do,
// through the same engine), the first place each level records for its
// parent (the library's parent path, where its walk goes) names the file
// the engine found there, no such place is the disk's own name, every path
// is one the library takes, and the attachment records are read here.
// Then the identity facts come from the files and the attachment from its
// record, and the answers are those of the library's queries. A parent the
// engine found elsewhere (its first place is gone, the name beside the
// child was taken) is left to the library, whose walk says where it
// breaks.
bool AnswerFromTheFiles(DiskInfo* info) {
  const ChainFacts& files = info->files;
  if (!files.complete || files.chain_break || files.levels.empty()) return false;
  if (!LibraryTakesPath(info->disk)) return false;
  for (size_t i = 0; i + 1 < files.levels.size(); ++i) {
    const std::string& location = files.levels[i].parent_location;
    const std::string& found = files.levels[i + 1].path;
    if (location.empty() || !LibraryTakesPath(location) || location == info->disk ||
        (info->resolved_known && location == info->resolved) ||
        (location != found && !SameFile(location, found))) {
      return false;
    }
  }
  const LevelFacts& disk = files.levels.front();
  bool attached = false;
  std::string device;
  if (FindAttachedDisk(disk.file_device, disk.file_inode, &attached, &device) != 0) return false;
  info->identifier = disk.identifier;
  info->levels = files.levels.size();
  info->parent_known = true;
  if (disk.type != "differencing") {
    info->parent_kind = ParentKind::kBaseDisk;
  } else {
    info->parent_kind = ParentKind::kParent;
    info->parent = disk.parent_location;
    info->parent_identifier = disk.parent_identifier;
    info->parent_identifier_known = true;
  }
  info->attached = attached;
  info->device_known = attached;
  info->device = device;
  return true;
}

}  // namespace

MaybeFailure QueryDiskInfo(const std::string& disk, DiskInfo* info, const DiskInfoQuery& query) {
  *info = DiskInfo();
  info->disk = disk;
  info->link_name = HasLinkExtension(disk);
  if (info->link_name) {
    if (MaybeFailure failure = ResolveLink(disk, &info->resolved)) {
      info->problems.push_back(*failure);
    } else {
      info->resolved_known = true;
    }
  }
  // The files are read first, and in any case: the whole chain in one pass
  // over each level, which may answer everything. When the engine refuses
  // it, the library is asked first, as it always was (a disk it cannot
  // open is reported as its refusal), and the files are walked after, one
  // level at a time, to show where they stop; without the service they are
  // all there is.
  const std::string file = info->resolved_known ? info->resolved : disk;
  const uint32_t refusal = ReadWholeChainFacts(file, &info->files);
  const bool whole_chain = refusal == 0;
  if (whole_chain) {
    if (!query.ask_library && AnswerFromTheFiles(info)) {
      NoteHostAllocation(info);
      return std::nullopt;
    }
  } else if (query.when_unopened) {
    if (MaybeFailure refusal = query.when_unopened()) return refusal;
  }
  GUID id{};
  if (MaybeFailure failure = ReadIdentifier(disk, &id)) {
    if (failure->code != errors::kCallNotImplemented) return failure;
    info->service_available = false;
  }
  MaybeFailure files_failure;
  if (!whole_chain) files_failure = ReadChainFactsLevelByLevel(file, refusal, &info->files);
  if (!files_failure) NoteHostAllocation(info);
  if (files_failure) {
    if (!info->service_available) {
      files_failure->action = "read the identifier of";
      files_failure->path = disk;
      return files_failure;
    }
    files_failure->action = "read the disk's own structures from";
    info->problems.push_back(*files_failure);
  }
  if (!info->service_available) {
    TakeIdentityFromTheFiles(info);
    return std::nullopt;
  }
  if (!IdentifierToText(id, &info->identifier)) {
    Failure failure;
    failure.action = "convert the identifier of";
    failure.path = disk;
    failure.call = "KTVHD_GUID2CString";
    return failure;
  }
  // The walk below starts from these answers rather than asking again.
  DiskParentAnswers answers;
  answers.parent_path_failure = ReadParentPath(disk, &answers.kind, &answers.parent);
  if (answers.parent_path_failure) {
    info->problems.push_back(*answers.parent_path_failure);
  } else {
    info->parent_known = true;
    info->parent_kind = answers.kind;
    info->parent = answers.parent;
  }
  // A base disk has no parent identifier to ask for.
  if (!info->parent_known || info->parent_kind != ParentKind::kBaseDisk) {
    answers.parent_identifier_read = true;
    answers.parent_identifier_failure = ReadParentIdentifier(disk, &answers.parent_identifier);
    if (answers.parent_identifier_failure) {
      info->problems.push_back(*answers.parent_identifier_failure);
    } else if (IdentifierToText(answers.parent_identifier, &info->parent_identifier)) {
      info->parent_identifier_known = true;
    }
  }
  // The library opens the chain as a whole to answer; when it cannot, the
  // walk says where it breaks.
  constexpr size_t kLevelsWalked = 4096;
  const ChainWalk walk = WalkChain(disk, kLevelsWalked, &answers);
  info->levels = walk.levels.size();
  if (walk.problem) {
    info->problems.push_back(*walk.problem);
  } else if (MaybeFailure failure = QueryAttached(disk, &info->attached)) {
    if (walk.complete) failure->detail = " (" + std::to_string(walk.levels.size()) + " disks deep)";
    info->problems.push_back(*failure);
  } else if (info->files_known && info->files.chain_break) {
    // The library opened what the engine refuses: the files' account stands.
    info->problems.push_back(*info->files.chain_break);
  }
  if (info->attached) {
    if (MaybeFailure failure = ReadDevicePath(disk, &info->device)) {
      info->problems.push_back(*failure);
    } else {
      info->device_known = true;
    }
  }
  return std::nullopt;
}

std::vector<std::string> DiskInfoLines(const DiskInfo& info) {
  std::vector<std::string> lines;
  lines.push_back(InfoLabel("disk") + info.disk);
  if (info.link_name) {
    lines.push_back(InfoLabel("link to") +
                    (info.resolved_known ? info.resolved : "unknown (unresolvable)"));
  }
  lines.push_back(InfoLabel("identifier") + info.identifier);
  if (!info.parent_known) {
    lines.push_back(InfoLabel("parent") + "unknown");
  } else if (info.parent_kind == ParentKind::kBaseDisk) {
    lines.push_back(InfoLabel("parent") + "none (base disk)");
  } else if (info.parent_kind == ParentKind::kNoLocation) {
    lines.push_back(InfoLabel("parent") +
                    "none recorded (differencing disk without a parent location)");
  } else {
    lines.push_back(InfoLabel("parent") + info.parent);
  }
  if (!info.parent_known || info.parent_kind != ParentKind::kBaseDisk) {
    lines.push_back(InfoLabel("parent identifier") +
                    (info.parent_identifier_known ? info.parent_identifier : "unknown"));
  }
  if (!info.attached_known) {
    lines.push_back(InfoLabel("attached") + "unknown (the virtual disk service does not answer)");
  } else if (!info.attached) {
    lines.push_back(InfoLabel("attached") + "no");
  } else {
    lines.push_back(InfoLabel("attached") + "yes, as " +
                    (info.device_known ? info.device : "an unknown device"));
  }
  if (info.files_known) {
    for (const std::string& line : FileFactLines(info.files)) lines.push_back(line);
  }
  return lines;
}

JsonObject DiskInfoJson(const DiskInfo& info) {
  JsonObject json;
  json.Text("disk", info.disk);
  json.TextOrNull("resolved", info.resolved_known ? &info.resolved : nullptr);
  json.Text("identifier", info.identifier);
  if (!info.parent_known) {
    json.Null("kind");
  } else {
    json.Text("kind", info.parent_kind == ParentKind::kBaseDisk ? "base" : "differencing");
  }
  const bool has_parent = info.parent_known && info.parent_kind == ParentKind::kParent;
  json.TextOrNull("parent", has_parent ? &info.parent : nullptr);
  json.TextOrNull("parent_identifier",
                  info.parent_identifier_known ? &info.parent_identifier : nullptr);
  if (info.attached_known) {
    json.Bool("attached", info.attached);
  } else {
    json.Null("attached");
  }
  json.TextOrNull("device", info.device_known ? &info.device : nullptr);
  json.Bool("service_available", info.service_available);
  AddFileFacts(info.files_known ? &info.files : nullptr, &json);
  // The same facts under the names of `qemu-img info --output=json`, so
  // that a script written for it reads a VHD chain unchanged.
  json.Text("filename", info.disk).Text("format", "vpc");
  if (info.files_known) {
    const LevelFacts& disk = info.files.levels.front();
    json.Number("virtual-size", disk.virtual_size);
    if (disk.host_allocated_known) json.Number("actual-size", disk.host_allocated_bytes);
    if (disk.block_size != 0) json.Number("cluster-size", disk.block_size);
  }
  json.Bool("dirty-flag", false);
  if (has_parent) {
    json.Text("backing-filename", info.parent);
    const std::string full = info.files_known && info.files.levels.size() > 1
                                 ? info.files.levels[1].path
                                 : info.parent;
    json.Text("full-backing-filename", full).Text("backing-filename-format", "vpc");
  }
  return json;
}

}  // namespace ktvhd_tool
