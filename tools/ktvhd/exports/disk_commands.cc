// create, info, is-vhd-device, merge, compact, set-parent, set-id.
#include <cstdint>
#include <cstring>

#include "toolkit/chain_facts.h"
#include "library/chain_walk.h"
#include "exports/commands.h"
#include "disk_info.h"
#include "cli/error_meanings.h"
#include "toolkit/engine_disk.h"
#include "library/failure_causes.h"
#include "toolkit/foreign_image.h"
#include "host/host_system.h"
#include "library/library_calls.h"
#include "cli/progress_line.h"
#include "cli/size_argument.h"
#include "toolkit/toolkit_commands.h"

namespace ktvhd_tool {
namespace {

const std::string& DiskArgument(const CommandContext& context) {
  return context.args.positionals[0];
}

// The identifier of a disk just changed, or null text when unreadable.
bool CurrentIdentifier(const std::string& disk, std::string* text) {
  GUID id{};
  return !ReadIdentifier(disk, &id) && IdentifierToText(id, text);
}

// The file that holds the disk's data: a ".ktl" name's target.
std::string BackingFile(const std::string& disk) {
  std::string resolved;
  if (HasLinkExtension(disk) && !ResolveLink(disk, &resolved)) return resolved;
  return disk;
}

}  // namespace

namespace {

int UsageError(const CommandContext& context, const std::string& message) {
  return ReportUsageError(context.console, &context.definition, message);
}

constexpr uint64_t kMebibyte = 1u << 20;
// What KTVHD_Create makes: a dynamic disk in blocks of 2 MiB.
constexpr uint64_t kExportBlockSize = 2u << 20;

int CreateDifferencing(const CommandContext& context, const std::string& disk,
                       const std::string& parent_text) {
  const std::string parent = PathArgument(parent_text);
  if (MaybeFailure failure = CreateDifferencingDisk(disk, parent)) {
    ExplainParentFailure(disk, parent, &*failure);
    return ReportFailure(context, *failure);
  }
  JsonObject json;
  json.Text("disk", disk).Text("kind", "differencing").Text("parent", parent);
  std::string identifier;
  const bool identifier_known = CurrentIdentifier(disk, &identifier);
  json.TextOrNull("identifier", identifier_known ? &identifier : nullptr);
  return ReportSuccess(context,
                       {"created " + disk + ": a differencing disk of " + parent,
                        "identifier: " + (identifier_known ? identifier : "unknown")},
                       json);
}

}  // namespace

// One way for every base disk, whatever form its size takes: a dynamic
// disk of whole mebibytes in 2 MiB blocks is made by the library's export,
// as the platform makes it; fixed disks, other sizes and block sizes, which
// the export cannot ask for, by the engine, within the same path limits.
// The report is read back from the new file either way.
int RunCreate(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  const bool fixed = context.args.Has("--fixed");
  const std::string* option_size = context.args.Value("--size");
  const std::string* block_text = context.args.Value("--block-size");
  const std::string* positional_size =
      context.args.positionals.size() > 1 ? &context.args.positionals[1] : nullptr;
  if (const std::string* parent = context.args.Value("--parent")) {
    if (option_size != nullptr || positional_size != nullptr) {
      return UsageError(
          context, "give either SIZE (a base disk) or --parent (a differencing disk), not both");
    }
    if (fixed || block_text != nullptr) {
      return UsageError(context,
                        "a differencing disk takes its parent's type and block size: "
                        "give --parent without --fixed and --block-size");
    }
    return CreateDifferencing(context, disk, *parent);
  }
  if (option_size != nullptr && positional_size != nullptr) {
    return UsageError(context, "give the size once: SIZE or --size SIZE, not both");
  }
  if (option_size == nullptr && positional_size == nullptr) {
    return UsageError(context,
                      "give SIZE (or --size SIZE) for a base disk, or --parent PARENT for a "
                      "differencing disk");
  }
  const std::string& size_text = option_size != nullptr ? *option_size : *positional_size;
  uint64_t size = 0;
  if (!ParseByteSize(size_text, &size) || size % 512 != 0 || size < kMinNewDiskBytes ||
      size > kMaxNewDiskBytes) {
    return UsageError(context, std::string(option_size != nullptr ? "--size" : "SIZE") +
                                   " takes " + kDiskSizeRule + ", not \"" + size_text + "\"");
  }
  uint64_t block_size = 0;
  if (block_text != nullptr) {
    if (fixed)
      return UsageError(context, "a fixed disk has no blocks: give --block-size without --fixed");
    if (!ParseByteSize(*block_text, &block_size) || block_size < kMinNewBlockBytes ||
        block_size > kMaxNewBlockBytes || (block_size & (block_size - 1)) != 0) {
      return UsageError(context,
                        "--block-size takes a power of two from 512B to 256M (2M is the default, "
                        "512K the other size the platform's own tools make), not \"" +
                            *block_text + "\"");
    }
  }
  if (MaybeFailure failure = PathFailure("create the disk", disk)) {
    return ReportFailure(context, *failure);
  }
  const bool by_export = !fixed && size % kMebibyte == 0 &&
                         (block_size == 0 || block_size == kExportBlockSize);
  MaybeFailure made_failure =
      by_export ? CreateBaseDisk(disk, static_cast<uint32_t>(size / kMebibyte))
                : CreateDiskFile(disk, fixed, size, static_cast<uint32_t>(block_size));
  if (made_failure) return ReportFailure(context, *made_failure);
  // What the summary shows is what the new disk records, read back from its
  // file, not what was asked for: a creation that made something else is
  // shown doing so.
  ChainFacts facts;
  if (MaybeFailure failure = ReadChainFacts(disk, &facts)) {
    failure->action = "read back the disk just created at";
    failure->path = disk;
    return ReportFailure(context, *failure);
  }
  const LevelFacts& made = facts.levels.front();
  const bool made_fixed = made.type == "fixed";
  JsonObject json;
  json.Text("disk", disk).Text("kind", "base").Text("type", made.type);
  json.Number("size_bytes", made.virtual_size);
  if (made.virtual_size % kMebibyte == 0) json.Number("size_mb", made.virtual_size / kMebibyte);
  if (made_fixed) {
    json.Null("block_size");
  } else {
    json.Number("block_size", made.block_size);
  }
  json.TextOrNull("identifier", made.identifier.empty() ? nullptr : &made.identifier);
  std::string summary = "created " + disk + ": a " + made.type + " disk of " +
                        HumanBytes(made.virtual_size);
  if (made.virtual_size % kMebibyte != 0)
    summary += " (" + std::to_string(made.virtual_size) + " bytes)";
  if (!made_fixed) summary += " in blocks of " + HumanBytes(made.block_size);
  return ReportSuccess(
      context,
      {summary, "identifier: " + (made.identifier.empty() ? "unknown" : made.identifier)}, json);
}

int RunInfo(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  if (MaybeFailure foreign = ForeignDiskRefusal("show the info of", disk)) {
    return ReportFailure(context, *foreign);
  }
  {
    // The facts are read without locks anyway; -U says what that means.
    std::string file;
    if (!DiskFileOf(disk, &file)) ReadBesideAWriter(context, file);
  }
  DiskInfo info;
  const MaybeFailure failure = QueryDiskInfo(disk, &info);
  if (!failure && !info.service_available) {
    context.console.Err(
        "ktvhd info: note: the virtual disk service does not answer, " +
        DescribeErrorCode(kServiceNotImplemented) +
        ": the facts shown are read from the files, and whether the disk is attached is "
        "unknown");
  }
  for (const Failure& problem : info.problems) PrintFailure(context, problem);
  if (failure) return ReportFailure(context, *failure);
  if (info.problems.empty()) return ReportSuccess(context, DiskInfoLines(info), DiskInfoJson(info));
  // What could be read is still worth showing; the exit status says that
  // not everything could.
  if (context.args.json) {
    JsonObject json = DiskInfoJson(info);
    json.Raw("error", FailureJson(info.problems.front()).Json());
    context.console.Out(ResultJson(false, json));
  } else {
    for (const std::string& line : DiskInfoLines(info)) context.console.Out(line);
  }
  return kExitFailed;
}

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

int RunMerge(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  unsigned long long depth = 1;
  const std::string* depth_text = context.args.Value("--depth");
  // The library opens depth + 1 levels, which must fit its 32 bits.
  if (depth_text != nullptr && !ParseUnsigned(*depth_text, 1, UINT32_MAX - 1, &depth)) {
    return ReportUsageError(
        context.console, &context.definition,
        "--depth takes a whole number from 1 to 4294967294, not \"" + *depth_text + "\"");
  }
  MaybeFailure failure;
  if (context.args.Has("--progress")) {
    ProgressLine line("merge");
    failure =
        MergeDiskWithProgress(disk, static_cast<uint32_t>(depth),
                              [&line](uint64_t done, uint64_t total) { line.Update(done, total); });
    if (!failure) line.Complete();
  } else {
    failure = MergeDisk(disk, static_cast<uint32_t>(depth));
  }
  if (failure) {
    ExplainMergeFailure(disk, static_cast<uint32_t>(depth), &*failure);
    return ReportFailure(context, *failure);
  }
  JsonObject json;
  json.Text("disk", disk).Number("depth", depth);
  const std::string target =
      depth == 1 ? "its parent" : "its ancestor " + std::to_string(depth) + " levels down";
  return ReportSuccess(
      context,
      {"merged " + disk + " into " + target,
       "the merged disks are left in place but no longer describe a consistent disk"},
      json);
}

int RunCompact(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  const std::string file = BackingFile(disk);
  uint64_t before = 0;
  const bool before_known = FileSize(file, &before);
  MaybeFailure failure;
  if (context.args.Has("--progress")) {
    ProgressLine line("compact");
    failure = CompactDiskWithProgress(
        disk, [&line](uint64_t done, uint64_t total) { line.Update(done, total); });
    if (!failure) line.Complete();
  } else {
    failure = CompactDisk(disk);
  }
  if (failure) {
    ExplainCompactFailure(disk, &*failure);
    return ReportFailure(context, *failure);
  }
  uint64_t after = 0;
  const bool after_known = FileSize(file, &after);
  JsonObject json;
  json.Text("disk", disk);
  if (before_known) {
    json.Number("bytes_before", before);
  } else {
    json.Null("bytes_before");
  }
  if (after_known) {
    json.Number("bytes_after", after);
  } else {
    json.Null("bytes_after");
  }
  std::string line = "compacted " + disk;
  if (before_known && after_known) {
    line += ": " + std::to_string(before) + " bytes before, " + std::to_string(after) + " after";
  }
  return ReportSuccess(context, {line}, json);
}

int RunSetParent(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  const std::string parent = PathArgument(context.args.positionals[1]);
  if (MaybeFailure failure = WriteParentPath(disk, parent)) {
    ExplainParentFailure(disk, parent, &*failure);
    return ReportFailure(context, *failure);
  }
  JsonObject json;
  json.Text("disk", disk).Text("parent", parent);
  return ReportSuccess(context, {disk + " now records " + parent + " as its parent"}, json);
}

int RunSetId(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  GUID new_id{};
  if (context.args.positionals.size() > 1) {
    const std::string& text = context.args.positionals[1];
    if (!IdentifierFromText(text, &new_id)) {
      return ReportUsageError(context.console, &context.definition,
                              "\"" + text +
                                  "\" is not an identifier: expected 36 characters, "
                                  "8-4-4-4-12 hexadecimal digits joined by hyphens");
    }
  } else if (!RandomIdentifier(&new_id)) {
    context.console.Err("ktvhd set-id: the system supplied no random bytes for a new identifier");
    return kExitFailed;
  }
  const GUID all_zero{};
  if (std::memcmp(&new_id, &all_zero, sizeof all_zero) == 0) {
    return ReportUsageError(
        context.console, &context.definition,
        "the all-zero identifier names no disk: give another one, or none for a random one");
  }
  GUID old_id{};
  if (MaybeFailure failure = ReadIdentifier(disk, &old_id)) return ReportFailure(context, *failure);
  std::string old_text;
  const bool old_known = IdentifierToText(old_id, &old_text);
  // The identifier the disk already has cuts nobody off.
  const bool unchanged = std::memcmp(&new_id, &old_id, sizeof old_id) == 0;
  const std::vector<std::string> children = old_known && !unchanged
                                                ? ChildrenRecording(disk, old_text)
                                                : std::vector<std::string>();
  std::string names;
  for (const std::string& child : children) names += (names.empty() ? "" : ", ") + child;
  const std::string cut_off = names + (children.size() == 1 ? " records" : " record") +
                              " its identifier as the parent's and would no longer open";
  if (!children.empty() && !context.args.Has("--force")) {
    Failure failure;
    failure.action = "give a new identifier to";
    failure.path = disk;
    failure.cause = cut_off + "; give --force to change it anyway";
    return ReportFailure(context, failure);
  }
  if (MaybeFailure failure = WriteIdentifier(disk, new_id)) return ReportFailure(context, *failure);
  if (!children.empty()) {
    context.console.Err(
        "ktvhd set-id: warning: " +
        context.console.Paint(Stream::kError, Tone::kBad,
                              names + " no longer open" + (children.size() == 1 ? "s" : "") + ": " +
                                  (children.size() == 1 ? "it records" : "they record") +
                                  " the old identifier " + old_text));
  }
  std::string new_text;
  const bool new_known = IdentifierToText(new_id, &new_text);
  JsonObject json;
  json.Text("disk", disk)
      .TextOrNull("old_identifier", old_known ? &old_text : nullptr)
      .TextOrNull("identifier", new_known ? &new_text : nullptr);
  return ReportSuccess(context,
                       {"identifier of " + disk + ": " + (old_known ? old_text : "unknown") +
                        " -> " + (new_known ? new_text : "unknown")},
                       json);
}

}  // namespace ktvhd_tool
