// attach, detach, list and is-vhd-device.
#include <cstdint>

#include "exports/commands.h"
#include "host/attachments.h"
#include "host/error_codes.h"
#include "host/host_system.h"
#include "library/library_calls.h"
#include "toolkit/foreign_image.h"

namespace ktvhd_tool {
namespace {


const std::string& DiskArgument(const CommandContext& context) {
  return context.args.positionals[0];
}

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

}  // namespace

CommandDefinition AttachCommand() {
  return CommandDefinition{
      "attach",
      RunAttach,
      {"DISK [--read-only] [--no-drive-letter]"},
      "attach a disk to the system until it is detached",
      {"Attaches the disk with permanent lifetime: it stays attached after this command "
       "ends, until \"ktvhd detach\". Prints the device path.",
       "On Linux the disk becomes a loop block device (/dev/loopN); that needs root, "
       "/dev/fuse and /dev/loop-control."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--read-only", nullptr, "attach without write access"},
       {"--no-drive-letter", nullptr,
        "assign no drive letter (Windows; there are none to assign on Linux)"}},
      {"ktvhd attach /srv/vm/child.vhd", "ktvhd attach /srv/vm/base.vhd --read-only"},
      {"disk: the path given", "read_only: true or false", "device: the device path, or null"},
  };
}

namespace {

int RunDetach(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  if (IsDevicePath(disk)) {
    if (const uint32_t code = DetachDevice(disk)) {
      Failure failure;
      failure.action = "detach the device";
      failure.path = disk;
      failure.code = code;
      if (code == errors::kNotVirtualDisk)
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

}  // namespace

CommandDefinition DetachCommand() {
  return CommandDefinition{
      "detach",
      RunDetach,
      {"DISK", "DEVICE"},
      "detach an attached disk",
      {"Detaches a disk attached with \"ktvhd attach\", named by its image (the path it has "
       "now, also after a rename, or a \".ktl\" link to it) or by its device (/dev/loopN, as "
       "\"ktvhd list\" shows it)."},
      {{"DISK", false, "the disk, a \".ktl\" link to it, or its device", Completes::kDisk}},
      {},
      {"ktvhd detach /srv/vm/child.vhd", "ktvhd detach /dev/loop3"},
      {"disk: the path given", "detached: true"},
  };
}

namespace {

int RunList(const CommandContext& context) {
  std::vector<AttachmentEntry> attachments;
  if (const uint32_t code = ListAllAttachments(&attachments)) {
    Failure failure;
    failure.action = "list the attachments";
    failure.path = "on this machine";
    failure.code = code;
    if (code == errors::kAccessDenied)
      failure.cause = "the attachment records are root's: run it as root";
    if (code == errors::kNotSupported)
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

}  // namespace

CommandDefinition ListCommand() {
  return CommandDefinition{
      "list",
      RunList,
      {""},
      "list every attached disk on the machine",
      {"Shows each attachment: its device, the image file (by the name it has now), whether it "
       "is read-only, whether it is permanent, and since when it is attached. Needs root on "
       "Linux, where the attachment records are root's; not available on Windows yet."},
      {},
      {},
      {"ktvhd list", "ktvhd list --json"},
      {"attachments: one object per attachment: device, image, parents (the image's open "
       "ancestors, nearest first), read_only, permanent, attached_at (UTC, "
       "\"YYYY-MM-DDTHH:MM:SSZ\", or null when unknown)"},
  };
}

namespace {

int RunIsVhdDevice(const CommandContext& context) {
  const std::string device = PathArgument(DiskArgument(context));
  const bool is_disk = context.args.Has("--disk");
  bool backed = false;
  if (MaybeFailure failure = ProbeDevice(device, is_disk, &backed))
    return ReportFailure(context, *failure);
  JsonObject json;
  json.Text("device", device).Bool("disk", is_disk).Bool("backed_by_virtual_disk", backed);
  return ReportSuccess(context,
                       {backed ? "yes: " + device + " is backed by a virtual disk"
                               : "no: " + device + " is not backed by a virtual disk"},
                       json);
}

}  // namespace

CommandDefinition IsVhdDeviceCommand() {
  return CommandDefinition{
      "is-vhd-device",
      RunIsVhdDevice,
      {"DEVICE [--disk]"},
      "tell whether a volume or disk device is backed by a virtual disk",
      {"Prints \"yes\" when the volume at DEVICE (with --disk: the disk device) depends on "
       "at least one virtual disk, and \"no\" when it does not. Both answers exit with "
       "status 0; status 1 means there is no answer, for example because DEVICE cannot be "
       "opened."},
      {{"DEVICE", false, "path of a volume, or with --disk of a disk device"}},
      {{"--disk", nullptr, "DEVICE names a disk, not a volume"}},
      {"ktvhd is-vhd-device /dev/loop0 --disk"},
      {"device: the path given", "disk: whether --disk was given",
       "backed_by_virtual_disk: true or false"},
  };
}

}  // namespace ktvhd_tool
