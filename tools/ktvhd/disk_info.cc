#include "disk_info.h"

#include "chain_walk.h"

namespace ktvhd_tool {
namespace {

std::string Label(const std::string& label) {
  constexpr size_t kColumn = 20;
  std::string text = label + ":";
  return text + std::string(text.size() < kColumn ? kColumn - text.size() : 1, ' ');
}

}  // namespace

MaybeFailure QueryDiskInfo(const std::string& disk, DiskInfo* info) {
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
  GUID id{};
  if (MaybeFailure failure = ReadIdentifier(disk, &id)) return failure;
  if (!IdentifierToText(id, &info->identifier)) {
    Failure failure;
    failure.action = "convert the identifier of";
    failure.path = disk;
    failure.call = "KTVHD_GUID2CString";
    return failure;
  }
  if (MaybeFailure failure = ReadParentPath(disk, &info->parent_kind, &info->parent)) {
    info->problems.push_back(*failure);
  } else {
    info->parent_known = true;
  }
  // A base disk has no parent identifier to ask for.
  if (!info->parent_known || info->parent_kind != ParentKind::kBaseDisk) {
    GUID parent_id{};
    if (MaybeFailure failure = ReadParentIdentifier(disk, &parent_id)) {
      info->problems.push_back(*failure);
    } else if (IdentifierToText(parent_id, &info->parent_identifier)) {
      info->parent_identifier_known = true;
    }
  }
  // The library opens the chain as a whole to answer; when it cannot, the
  // walk says where it breaks.
  constexpr size_t kLevelsWalked = 4096;
  const ChainWalk walk = WalkChain(disk, kLevelsWalked);
  info->levels = walk.levels.size();
  if (walk.problem) {
    info->problems.push_back(*walk.problem);
  } else if (MaybeFailure failure = QueryAttached(disk, &info->attached)) {
    if (walk.complete) failure->detail = " (" + std::to_string(walk.levels.size()) + " disks deep)";
    info->problems.push_back(*failure);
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
  lines.push_back(Label("disk") + info.disk);
  if (info.link_name) {
    lines.push_back(Label("link to") +
                    (info.resolved_known ? info.resolved : "unknown (unresolvable)"));
  }
  lines.push_back(Label("identifier") + info.identifier);
  if (!info.parent_known) {
    lines.push_back(Label("parent") + "unknown");
  } else if (info.parent_kind == ParentKind::kBaseDisk) {
    lines.push_back(Label("parent") + "none (base disk)");
  } else if (info.parent_kind == ParentKind::kNoLocation) {
    lines.push_back(Label("parent") +
                    "none recorded (differencing disk without a parent location)");
  } else {
    lines.push_back(Label("parent") + info.parent);
  }
  if (!info.parent_known || info.parent_kind != ParentKind::kBaseDisk) {
    lines.push_back(Label("parent identifier") +
                    (info.parent_identifier_known ? info.parent_identifier : "unknown"));
  }
  if (!info.attached) {
    lines.push_back(Label("attached") + "no");
  } else {
    lines.push_back(Label("attached") + "yes, as " +
                    (info.device_known ? info.device : "an unknown device"));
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
  json.Bool("attached", info.attached);
  json.TextOrNull("device", info.device_known ? &info.device : nullptr);
  return json;
}

}  // namespace ktvhd_tool
