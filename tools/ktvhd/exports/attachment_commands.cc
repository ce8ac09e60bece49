// attach, detach, list and is-vhd-device.
#include <cstdint>

#include "exports/commands.h"
#include "host/attachments.h"
#include "host/error_codes.h"
#include "host/holders.h"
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

std::string ParentsJson(const std::vector<std::string>& parents) {
  JsonArray json;
  for (const std::string& parent : parents) json.Raw(JsonQuote(parent));
  return json.Json();
}

// null when the chain's holder has run no merge; the one running (or the
// last one's result) otherwise.
std::string MergeJson(bool has_merge, const HeldMerge& merge) {
  if (!has_merge) return "null";
  JsonObject json;
  json.Bool("running", merge.running);
  if (merge.running) {
    json.Text("level", merge.level).Text("into", merge.into).Number("done", merge.done).Number(
        "total", merge.total);
  } else {
    json.Number("result", merge.code);
  }
  return json.Json();
}

void AddChainLines(const std::vector<std::string>& parents, bool has_merge,
                   const HeldMerge& merge, std::vector<std::string>* lines) {
  for (const std::string& parent : parents) lines->push_back("    over " + parent);
  if (!has_merge || !merge.running) return;
  const uint64_t percent = merge.total == 0 ? 0 : merge.done * 100 / merge.total;
  lines->push_back("    merging " + merge.level + " into " + merge.into + ": " +
                   std::to_string(percent) + "%");
}

// A serving process's name for a file, as a line for a terminal: root sees
// every user's served disks, and a user's server may name its levels with
// any byte, so control characters show as '?' (--json keeps them, escaped).
std::string AsTextLine(const std::string& path) {
  std::string text = path;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

int RunList(const CommandContext& context) {
  std::vector<AttachmentEntry> attachments;
  const uint32_t code = ListAllAttachments(&attachments);
  // Without root the attachment records cannot be read (they are root's),
  // but the disks this user serves can still be asked about: those are
  // listed, and the note says what is left out.
  const bool records_unreadable = code == errors::kAccessDenied;
  if (code != 0 && !records_unreadable) {
    Failure failure;
    failure.action = "list the attachments";
    failure.path = "on this machine";
    failure.code = code;
    if (code == errors::kNotSupported)
      failure.cause = "this system's virtual disk service cannot list them";
    return ReportFailure(context, failure);
  }
  if (records_unreadable) {
    context.console.Err(
        "ktvhd list: note: the attached disks are not shown: their records are root's, "
        "run it as root to see them");
  }
  JsonArray entries;
  std::vector<std::string> lines;
  for (const AttachmentEntry& entry : attachments) {
    const std::string since = entry.attached_at > 0 ? UtcTimeText(entry.attached_at) : "";
    JsonObject json;
    json.Text("device", entry.device)
        .Text("image", entry.image)
        .Raw("parents", ParentsJson(entry.parents))
        .Bool("read_only", entry.read_only)
        .Bool("permanent", entry.permanent)
        .TextOrNull("attached_at", since.empty() ? nullptr : &since)
        .Raw("merge", MergeJson(entry.has_merge, entry.merge));
    entries.Raw(json.Json());
    lines.push_back(entry.device + "  " + entry.image + "  " +
                    (entry.read_only ? "read-only" : "read-write") + ", " +
                    (entry.permanent ? "permanent" : "until its holder ends") +
                    (since.empty() ? "" : ", since " + since));
    AddChainLines(entry.parents, entry.has_merge, entry.merge, &lines);
  }
  if (lines.empty() && !records_unreadable) lines.push_back("no disk is attached");
  JsonArray served;
  for (const ServedEntry& entry : ListServedDisks()) {
    if (entry.levels.empty()) continue;
    const std::vector<std::string> parents(entry.levels.begin() + 1, entry.levels.end());
    JsonObject json;
    json.Text("server", entry.what)
        .Text("image", entry.levels[0])
        .Raw("parents", ParentsJson(parents))
        .Raw("merge", MergeJson(entry.has_merge, entry.merge));
    served.Raw(json.Json());
    lines.push_back("served by " + entry.what + ": " + AsTextLine(entry.levels[0]));
    std::vector<std::string> shown_parents;
    for (const std::string& parent : parents) shown_parents.push_back(AsTextLine(parent));
    HeldMerge shown_merge = entry.merge;
    shown_merge.level = AsTextLine(shown_merge.level);
    shown_merge.into = AsTextLine(shown_merge.into);
    AddChainLines(shown_parents, entry.has_merge, shown_merge, &lines);
  }
  if (lines.empty()) lines.push_back("no disk is served by this user");
  JsonObject json;
  json.Raw("attachments", records_unreadable ? "null" : entries.Json())
      .Raw("served", served.Json());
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
       "is read-only, whether it is permanent, and since when it is attached. Not available on "
       "Windows yet.",
       "Below each, the levels of its chain and the merge its server runs (\"merging MID into "
       "BASE: 42%\"); then each disk served by \"ktvhd serve\" (root sees every user's), "
       "with its chain and merge.",
       "On Linux the attachment records are root's: run by another user, list shows only the "
       "disks that user serves, says on standard error that the attached ones are left out, "
       "and exits with status 0."},
      {},
      {},
      {"ktvhd list", "ktvhd list --json"},
      {"attachments: one object per attachment, or null when this user may not read the "
       "attachment records (not root on Linux): device, image, parents (the image's open "
       "ancestors, nearest first), read_only, permanent, attached_at (UTC, "
       "\"YYYY-MM-DDTHH:MM:SSZ\", or null when unknown), merge (null, or running and either "
       "level, into, done and total while it runs or result, the last one's error number)",
       "served: one object per served disk: server, image, parents, merge"},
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
