// resize: a fixed or dynamic disk grown or shrunk through the engine, the
// disk opened for writing alone (an attached disk, or one a writer or
// reader holds, is refused by its lock).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/size_argument.h"
#include "engine_identifier.h"
#include "engine_progress.h"
#include "library/chain_walk.h"
#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/image.h"
#include "vhd/resize.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {
namespace {

// The creator application field as the footer spells it, "qemu".
std::string CreatorText(uint32_t creator) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((creator >> shift) & 0xff);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

// What the engine's refusals mean for this disk.
void ExplainRefusal(const vhd::ResizeResult& result, uint64_t new_size, Failure* failure) {
  switch (vhd::Status{failure->code}) {
    case vhd::kInvalidType:
      failure->cause =
          "it is a differencing disk, which has its parent's size and cannot be resized on its "
          "own: flatten the chain into one disk with \"ktvhd convert\" and resize that";
      break;
    case vhd::kResizeWouldTruncateData:
      failure->cause = "it holds data at offset " + HumanBytesWithCount(result.first_data_offset) +
                       ", past the new end at " + std::to_string(new_size) +
                       ": a shrink only cuts off space that reads as zeros";
      break;
    case vhd::kInvalidState:
      failure->cause =
          "a virtual machine's saved state belongs to it (its saved-state flag is set): resume "
          "and shut down the machine first";
      break;
    case vhd::kNotSupported:
      failure->cause =
          "its block table cannot grow where it lies: the disk's header lies behind it, a "
          "layout of another tool; convert the disk (\"ktvhd convert\") and resize the copy";
      break;
    default:
      break;
  }
}

// SIZE as given: a new size, or with "+" or "-" a change by that much, as
// qemu-img resize takes them.
struct SizeRequest {
  char sign = '\0';  // '+', '-', or none
  uint64_t bytes = 0;
  bool relative() const { return sign == '+' || sign == '-'; }
};

std::optional<std::string> ParseSizeRequest(const std::string& text, SizeRequest* request) {
  request->sign = text.empty() ? '\0' : text[0];
  const bool wrong = request->relative()
                         ? !ParseByteSize(text.substr(1), &request->bytes) ||
                               request->bytes % 512 != 0
                         : !ParseByteSize(text, &request->bytes) || request->bytes % 512 != 0 ||
                               request->bytes < kMinNewDiskBytes ||
                               request->bytes > kMaxNewDiskBytes;
  if (!wrong) return std::nullopt;
  return "SIZE takes " + std::string(kDiskSizeRule) +
         ", or +SIZE or -SIZE (whole sectors) to change the size by that much, not \"" + text +
         "\"";
}

// What the resize will do, found with the disk open for reading only.
struct ResizePlan {
  uint64_t asked_size = 0;
  uint64_t new_size = 0;  // asked_size, or rounded up to what the geometry expresses
  std::string creator;
  std::vector<std::string> children;  // the disks that record this one as their parent
  std::string names;                  // their paths, for the messages
};

// Fills plan; the exit status when the command ends here instead (a size
// out of range, a disk that does not open, children without --force).
std::optional<int> PlanResize(const CommandContext& context, const std::string& disk,
                              const SizeRequest& request, ResizePlan* plan) {
  // Children record their parent's identifier and size: a resize would
  // keep them from opening. They are looked for before the disk is held,
  // since looking opens them, and with them their parent.
  std::unique_ptr<vhd::Image> image;
  if (vhd::Status s = vhd::Image::Open(vhd_env::DefaultEnv(), disk, vhd::FileAccess::kReadOnly,
                                       vhd::LockMode::kNone, &image);
      s != vhd::kOk) {
    return ReportFailure(context, EngineFailure("resize", disk, vhd::StatusCode(s)));
  }
  plan->new_size = request.bytes;
  if (request.relative()) {
    const uint64_t old_size = image->virtual_size();
    const uint64_t change = request.bytes;
    const bool outside = request.sign == '+'
                             ? change > kMaxNewDiskBytes || old_size + change > kMaxNewDiskBytes
                             : change > old_size || old_size - change < kMinNewDiskBytes;
    if (outside) {
      return ReportUsageError(context.console, &context.definition,
                              context.args.positionals[1] + " would take " + disk + " from " +
                                  HumanBytesWithCount(old_size) + " outside 3 MiB to 2040 GiB");
    }
    plan->new_size = request.sign == '+' ? old_size + change : old_size - change;
  }
  // Readers that take the size of this disk from its geometry (qemu for
  // a disk qemu made, Virtual PC) would see the size rounded down to a
  // whole cylinder: the size goes up to one the geometry expresses.
  plan->asked_size = plan->new_size;
  if (!image->differencing() && vhd::ReadersTakeSizeFromGeometry(image->footer()) &&
      !context.args.Has("--exact-size")) {
    plan->new_size = vhd::SizeTheGeometryExpresses(plan->new_size);
  }
  plan->creator = CreatorText(image->footer().creator_application);
  if (!image->differencing() && image->virtual_size() != plan->new_size) {
    plan->children = ChildrenRecording(disk, IdentifierText(image->unique_id()));
  }
  image.reset();
  for (const std::string& child : plan->children)
    plan->names += (plan->names.empty() ? "" : ", ") + child;
  if (!plan->children.empty() && !context.args.Has("--force")) {
    Failure failure = EngineFailure("resize", disk, 0);
    failure.cause = plan->names + (plan->children.size() == 1 ? " records" : " record") +
                    " it as the parent, with its size, and would no longer open; give --force "
                    "to resize it anyway";
    return ReportFailure(context, failure);
  }
  return std::nullopt;
}

// The resize itself, the disk held for writing alone.
MaybeFailure ResizeFile(const CommandContext& context, const std::string& disk, uint64_t new_size,
                        vhd::ResizeResult* result, vhd::DiskType* type, uint64_t* file_size) {
  std::unique_ptr<vhd::Image> image;
  if (vhd::Status s = vhd::Image::Open(vhd_env::DefaultEnv(), disk, vhd::FileAccess::kReadWrite,
                                       vhd::LockMode::kExclusive, &image);
      s != vhd::kOk) {
    return EngineFailure("resize", disk, vhd::StatusCode(s));
  }
  *type = image->type();
  const vhd::Status s = WithProgress(context, "resize", [&](const vhd::ProgressCallback& progress) {
    const vhd::Status resized = vhd::ResizeImage(*image, new_size, result, progress);
    return resized == vhd::kOk ? image->Close() : resized;
  });
  if (s != vhd::kOk) {
    Failure failure = EngineFailure("resize", disk, vhd::StatusCode(s));
    failure.detail = " to " + std::to_string(new_size) + " bytes";
    ExplainRefusal(*result, new_size, &failure);
    return failure;
  }
  *file_size = result->file_size_after;
  image->GetPhysicalSize(file_size);  // Close may have trimmed it
  return std::nullopt;
}

int ReportResized(const CommandContext& context, const std::string& disk, vhd::DiskType type,
                  const vhd::ResizeResult& result, uint64_t file_size, const ResizePlan& plan) {
  if (!plan.children.empty()) {
    context.console.Err(
        "ktvhd resize: warning: " +
        context.console.Paint(Stream::kError, Tone::kBad,
                              plan.names + " no longer open" +
                                  (plan.children.size() == 1 ? "s" : "") + ": " +
                                  (plan.children.size() == 1 ? "it records" : "they record") +
                                  " the old size"));
  }
  JsonObject json;
  json.Text("disk", disk).Text("type", vhd::DiskTypeName(type));
  json.Number("old_size", result.old_size).Number("new_size", result.new_size);
  json.Number("requested_size", plan.asked_size);
  json.Number("moved_blocks", result.moved_blocks)
      .Number("released_blocks", result.released_blocks);
  json.Number("file_size_before", result.file_size_before).Number("file_size_after", file_size);
  std::vector<std::string> lines;
  if (result.old_size == result.new_size) {
    lines.push_back(disk + " already has " + HumanBytesWithCount(plan.new_size) +
                    ": nothing changed");
  } else {
    lines.push_back("resized " + disk + " (" + vhd::DiskTypeName(type) + ") from " +
                    HumanBytesWithCount(result.old_size) + " to " +
                    HumanBytesWithCount(result.new_size));
    std::string file_line = "file: " + std::to_string(result.file_size_before) + " bytes before, " +
                            std::to_string(file_size) + " after";
    if (result.moved_blocks != 0) {
      file_line += "; " + std::to_string(result.moved_blocks) +
                   (result.moved_blocks == 1 ? " block" : " blocks") +
                   " moved to make room for the longer block table";
    }
    if (result.released_blocks != 0) {
      file_line += "; " + std::to_string(result.released_blocks) +
                   (result.released_blocks == 1 ? " block" : " blocks") +
                   " of zeros past the new end released (\"ktvhd compact\" gives their space back)";
    }
    lines.push_back(file_line);
  }
  if (plan.new_size != plan.asked_size) {
    lines.push_back("rounded up from " + HumanBytesWithCount(plan.asked_size) +
                    ": readers of a disk whose creator is \"" + plan.creator +
                    "\" (qemu, Virtual PC) take its size from the geometry, which expresses " +
                    std::to_string(plan.new_size) +
                    " bytes; --exact-size keeps the size asked for");
  }
  return ReportSuccess(context, lines, json);
}

int RunResize(const CommandContext& context) {
  SizeRequest request;
  if (std::optional<std::string> usage = ParseSizeRequest(context.args.positionals[1], &request)) {
    return ReportUsageError(context.console, &context.definition, *usage);
  }
  std::string disk;
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], &disk)) {
    return ReportFailure(context, *failure);
  }
  if (MaybeFailure foreign = ForeignImageRefusal("resize", disk, ForeignImageUse::kDisk)) {
    return ReportFailure(context, *foreign);
  }
  ResizePlan plan;
  if (std::optional<int> ended = PlanResize(context, disk, request, &plan)) return *ended;
  vhd::ResizeResult result;
  vhd::DiskType type{};
  uint64_t file_size = 0;
  if (MaybeFailure failure = ResizeFile(context, disk, plan.new_size, &result, &type, &file_size)) {
    return ReportFailure(context, *failure);
  }
  return ReportResized(context, disk, type, result, file_size, plan);
}

}  // namespace

CommandDefinition ResizeCommand() {
  return CommandDefinition{
      "resize",
      RunResize,
      {"DISK SIZE [--exact-size] [--force] [-p]", "DISK +SIZE|-SIZE [--exact-size] [--force] [-p]"},
      "grow or shrink a fixed or dynamic disk",
      {"Gives DISK the virtual size SIZE: whole sectors (a multiple of 512 bytes) from 3 MiB to "
       "2040 GiB, written as for create (64M, 20G, 3145728B, or a bare number of mebibytes). "
       "+SIZE grows the disk by SIZE, -SIZE shrinks it by SIZE, as qemu-img resize takes them. "
       "Growing adds space that reads as zeros. A dynamic disk whose block table has no room "
       "for the entries of the new size first moves the blocks that lie where the longer table "
       "goes to the end of the file.",
       "Shrinking cuts off only space that reads as zeros: when a sector past the new end "
       "holds data, nothing changes and the error names the first such offset. Blocks of a "
       "dynamic disk that lie wholly past the new end are released (\"ktvhd compact\" then "
       "gives their space back).",
       "A differencing disk has its parent's size and is refused; so is a disk that is "
       "attached or open elsewhere. Disks in the same folder that record DISK as their parent "
       "would no longer open after a resize: resize refuses unless --force is given, and warns "
       "after the change. Every step is ordered so that a crash leaves the disk with its old "
       "size or its new one, its data as before, but for one sector of a fixed disk, whose "
       "footer moves in two writes: a crash inside a grow leaves the old footer's 512 bytes at "
       "the old size's offset, in the new space that otherwise reads as zeros; a crash inside "
       "a shrink leaves the new footer's bytes at the new size's offset, in the space that was "
       "to be cut off (a shrink to that size again takes them for its own). The footer's "
       "current size and geometry change, and so does its original size, which libvhdi's "
       "vhdiinfo shows as the size.",
       "Readers of some disks take the size from the geometry (cylinders, heads and sectors "
       "per track), which expresses only whole cylinders: qemu does for every creator but "
       "Windows' \"win \" (which ktvhd writes), \"qem2\", \"d2v \", \"tap\" and \"CTXS\", so for "
       "a disk qemu-img created (\"qemu\") and Virtual PC's (\"vpc \"); Virtual PC itself does. "
       "For such a disk the size goes up to the next one the geometry expresses (100M becomes "
       "104865792 bytes), so that every reader sees at least the size asked for and a GPT's "
       "backup header in the last sectors stays in sight; the output says so. --exact-size "
       "keeps the size asked for, which those readers then see rounded down. Disks over "
       "127.5 GiB need no rounding: their geometry is the largest, and the readers take the "
       "size field.",
       kProgressNote},
      {{"DISK", false, "the fixed or dynamic disk, or a \".ktl\" link to it", Completes::kDisk},
       {"SIZE", false,
        "the new size, 3M to 2040G, a multiple of 512 bytes; +SIZE or -SIZE: the change",
        Completes::kNothing}},
      {{"--exact-size", nullptr,
        "keep SIZE exactly, even where readers take the size from the geometry"},
       {"--force", nullptr,
        "resize even when disks in the same folder record DISK as their parent"},
       kProgressOption},
      {"ktvhd resize /srv/vm/base.vhd 40G", "ktvhd resize /srv/vm/base.vhd +10G",
       "ktvhd resize /srv/vm/fixed.vhd 8G --json"},
      {"disk: the disk's file", "type: \"fixed\" or \"dynamic\"",
       "old_size, new_size: the virtual size before and after, in bytes",
       "requested_size: the size asked for (new_size is larger when rounded up for the "
       "geometry)",
       "moved_blocks: blocks moved to make room for a longer block table",
       "released_blocks: blocks of zeros past a new, smaller end whose entries were cleared",
       "file_size_before, file_size_after: the file's size"},
  };
}

}  // namespace ktvhd_tool
