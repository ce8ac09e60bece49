// attach, detach and list.
#include <cstdint>

#include "host/attachments.h"
#include "exports/commands.h"
#include "toolkit/foreign_image.h"
#include "host/host_system.h"
#include "library/library_calls.h"

namespace ktvhd_tool {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorNotVirtualDisk = 0xC03A0015u;

const std::string& DiskArgument(const CommandContext& context) {
  return context.args.positionals[0];
}

}  // namespace

int RunAttach(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  const bool read_only = context.args.Has("--read-only");
  if (MaybeFailure foreign = ForeignDiskRefusal("attach", disk)) {
    return ReportFailure(context, *foreign);
  }
  if (MaybeFailure failure = AttachDisk(disk, read_only, context.args.Has("--no-drive-letter"))) {
    return ReportFailure(context, *failure);
  }
  std::string device;
  const bool device_known = !ReadDevicePath(disk, &device);
  JsonObject json;
  json.Text("disk", disk)
      .Bool("read_only", read_only)
      .TextOrNull("device", device_known ? &device : nullptr);
  return ReportSuccess(
      context,
      {"attached " + disk + " as " + (device_known ? device : "an unknown device") +
       (read_only ? " (read-only)" : "")},
      json);
}

int RunDetach(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  if (IsDevicePath(disk)) {
    if (const uint32_t code = DetachDevice(disk)) {
      Failure failure;
      failure.action = "detach the device";
      failure.path = disk;
      failure.code = code;
      if (code == kErrorNotVirtualDisk)
        failure.cause = "it is not the device of an attached disk (\"ktvhd list\" shows them)";
      return ReportFailure(context, failure);
    }
  } else if (MaybeFailure failure = DetachDisk(disk)) {
    return ReportFailure(context, *failure);
  }
  JsonObject json;
  json.Text("disk", disk).Bool("detached", true);
  return ReportSuccess(context, {"detached " + disk}, json);
}

int RunList(const CommandContext& context) {
  std::vector<AttachmentEntry> attachments;
  if (const uint32_t code = ListAllAttachments(&attachments)) {
    Failure failure;
    failure.action = "list the attachments";
    failure.path = "on this machine";
    failure.code = code;
    if (code == kErrorAccessDenied)
      failure.cause = "the attachment records are root's: run it as root";
    if (code == kErrorNotSupported)
      failure.cause = "this system's virtual disk service cannot list them";
    return ReportFailure(context, failure);
  }
  JsonArray entries;
  std::vector<std::string> lines;
  for (const AttachmentEntry& entry : attachments) {
    const std::string since = entry.attached_at > 0 ? UtcTimeText(entry.attached_at) : "";
    JsonArray parents;
    for (const std::string& parent : entry.parents) parents.Raw(JsonQuote(parent));
    JsonObject json;
    json.Text("device", entry.device)
        .Text("image", entry.image)
        .Raw("parents", parents.Json())
        .Bool("read_only", entry.read_only)
        .Bool("permanent", entry.permanent)
        .TextOrNull("attached_at", since.empty() ? nullptr : &since);
    entries.Raw(json.Json());
    lines.push_back(entry.device + "  " + entry.image + "  " +
                    (entry.read_only ? "read-only" : "read-write") + ", " +
                    (entry.permanent ? "permanent" : "until its holder ends") +
                    (since.empty() ? "" : ", since " + since));
    for (const std::string& parent : entry.parents) lines.push_back("    over " + parent);
  }
  if (lines.empty()) lines.push_back("no disk is attached");
  JsonObject json;
  json.Raw("attachments", entries.Json());
  return ReportSuccess(context, lines, json);
}

}  // namespace ktvhd_tool
