// create, info, is-vhd-device, merge, compact, set-parent, set-id.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "cli/error_meanings.h"
#include "cli/progress_line.h"
#include "cli/size_argument.h"
#include "disk_info.h"
#include "exports/commands.h"
#include "held_merge.h"
#include "host/error_codes.h"
#include "host/holders.h"
#include "host/host_system.h"
#include "library/chain_walk.h"
#include "library/failure_causes.h"
#include "library/library_calls.h"
#include "toolkit/chain_facts.h"
#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"

// A parent locator separates its components with backslashes, so a parent
// path holding one could only be recorded as another path.
#define PARENT_BACKSLASH_RULE                                                             \
  "A parent whose path holds a backslash (\"base\\1.vhd\") is refused on Linux: the "     \
  "parent locators a child records use the backslash as their separator, so the child "   \
  "would look for another file."

namespace ktvhd_tool {
namespace {

const char* const kServiceProgressNote =
    "With -p the work goes through the virtual disk service's asynchronous form (an OVERLAPPED "
    "call, then GetVirtualDiskOperationProgress until it ends), on Linux and on Windows alike.";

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

// One way for every base disk, whatever form its size takes: a dynamic
// disk of whole mebibytes in 2 MiB blocks is made by the library's export,
// as the platform makes it; fixed disks, other sizes and block sizes, which
// the export cannot ask for, by the engine, within the same path limits.
// The report is read back from the new file either way.
// SIZE or --size, --fixed and --block-size for a new base disk.
struct BaseDiskRequest {
  uint64_t size = 0;
  uint64_t block_size = 0;  // 0: the default
  bool fixed = false;
};

// --parent with nothing that belongs to a base disk: the usage error, if any.
std::optional<std::string> DifferencingUsageError(const ParsedArguments& args) {
  if (args.Value("--size") != nullptr || args.positionals.size() > 1) {
    return std::string(
        "give either SIZE (a base disk) or --parent (a differencing disk), not both");
  }
  if (args.Has("--fixed") || args.Value("--block-size") != nullptr) {
    return std::string(
        "a differencing disk takes its parent's type and block size: give --parent without "
        "--fixed and --block-size");
  }
  return std::nullopt;
}

// The usage error of the first that is wrong, if any.
std::optional<std::string> ParseBaseDisk(const ParsedArguments& args, BaseDiskRequest* request) {
  request->fixed = args.Has("--fixed");
  const std::string* option_size = args.Value("--size");
  const std::string* block_text = args.Value("--block-size");
  const std::string* positional_size = args.positionals.size() > 1 ? &args.positionals[1] : nullptr;
  if (option_size != nullptr && positional_size != nullptr) {
    return std::string("give the size once: SIZE or --size SIZE, not both");
  }
  if (option_size == nullptr && positional_size == nullptr) {
    return std::string(
        "give SIZE (or --size SIZE) for a base disk, or --parent PARENT for a differencing disk");
  }
  const std::string& size_text = option_size != nullptr ? *option_size : *positional_size;
  if (!ParseByteSize(size_text, &request->size) || request->size % 512 != 0 ||
      request->size < kMinNewDiskBytes || request->size > kMaxNewDiskBytes) {
    return std::string(option_size != nullptr ? "--size" : "SIZE") + " takes " + kDiskSizeRule +
           ", not \"" + size_text + "\"";
  }
  if (block_text == nullptr) return std::nullopt;
  if (request->fixed) {
    return std::string("a fixed disk has no blocks: give --block-size without --fixed");
  }
  uint64_t block = 0;
  if (!ParseByteSize(*block_text, &block) || block < kMinNewBlockBytes ||
      block > kMaxNewBlockBytes || (block & (block - 1)) != 0) {
    return "--block-size takes a power of two from 512B to 256M (2M is the default, 512K the "
           "other size the platform's own tools make), not \"" +
           *block_text + "\"";
  }
  request->block_size = block;
  return std::nullopt;
}

MaybeFailure MakeBaseDisk(const std::string& disk, const BaseDiskRequest& request) {
  const bool by_export = !request.fixed && request.size % kMebibyte == 0 &&
                         (request.block_size == 0 || request.block_size == kExportBlockSize);
  if (by_export) return CreateBaseDisk(disk, static_cast<uint32_t>(request.size / kMebibyte));
  return CreateDiskFile(disk, request.fixed, request.size,
                        static_cast<uint32_t>(request.block_size));
}

// What the summary shows is what the new disk records, read back from its
// file, not what was asked for: a creation that made something else is
// shown doing so.
int ReportCreatedBase(const CommandContext& context, const std::string& disk) {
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

int RunCreate(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  if (const std::string* parent = context.args.Value("--parent")) {
    if (std::optional<std::string> usage = DifferencingUsageError(context.args)) {
      return UsageError(context, *usage);
    }
    return CreateDifferencing(context, disk, *parent);
  }
  BaseDiskRequest request;
  if (std::optional<std::string> usage = ParseBaseDisk(context.args, &request)) {
    return UsageError(context, *usage);
  }
  if (MaybeFailure failure = PathFailure("create the disk", disk)) {
    return ReportFailure(context, *failure);
  }
  if (MaybeFailure failure = MakeBaseDisk(disk, request)) return ReportFailure(context, *failure);
  return ReportCreatedBase(context, disk);
}

}  // namespace

CommandDefinition CreateCommand() {
  return CommandDefinition{
      "create",
      RunCreate,
      {"DISK SIZE [--fixed | --block-size SIZE]", "DISK --size SIZE [--fixed | --block-size SIZE]",
       "DISK --parent PARENT"},
      "create a dynamic or fixed base disk, or a differencing disk over a parent",
      {"With SIZE (or --size SIZE, the same), creates a base disk of SIZE at DISK: "
       "dynamically expanding, or with "
       "--fixed a fixed disk whose file holds every byte (made sparse where the file system "
       "allows). SIZE is whole sectors (a multiple of 512 bytes) from 3 MiB to 2040 GiB: a "
       "number with a binary suffix K, M, G or T (64M, 20G, 1T; KiB, MiB, GiB and TiB are the "
       "same, in any letter case; KB, MB, GB and TB are refused, as they may mean powers of "
       "ten), an exact number of bytes with B (3145728B), or a bare number, which counts "
       "mebibytes (1024 is 1 GiB). A "
       "dynamic disk's blocks are 2 MiB unless --block-size says otherwise. Whatever form the "
       "size takes, the disk, the report and the path limits are the same: a dynamic disk of "
       "whole mebibytes in 2 MiB blocks is made by the library's KTVHD_Create, any other by the "
       "VHD engine.",
       "With --parent, creates a differencing disk at DISK that records PARENT as its parent; a "
       "parent ending in \".ktl\" is a link and is resolved to its target first, as the "
       "library does. DISK itself is never resolved and must not exist yet. "
       PARENT_BACKSLASH_RULE,
       "Prints the new disk's identifier."},
      {{"DISK", false, "path of the new disk file"},
       {"SIZE", true, "size of a new base disk, as --size takes it", Completes::kNothing}},
      {{"--size", "SIZE",
        "size of a new base disk, 3M to 2040G, a multiple of 512 bytes (bare "
        "number: mebibytes)"},
       {"--fixed", nullptr, "make a fixed disk instead of a dynamic one"},
       {"--block-size", "SIZE",
        "block size of a new dynamic disk: a power of two from 512B to 256M "
        "(default 2M; the platform's own tools make 2M and 512K)"},
       {"--parent", "PARENT", "disk, or \".ktl\" link to one, that the new disk builds on", nullptr,
        Completes::kDisk}},
      {"ktvhd create /srv/vm/base.vhd 1G", "ktvhd create /srv/vm/base.vhd --size 1024",
       "ktvhd create /srv/vm/fixed.vhd --size 20G --fixed",
       "ktvhd create /srv/vm/small.vhd --size 3145728B --block-size 512K",
       "ktvhd create /srv/vm/child.vhd --parent /srv/vm/base.ktl"},
      {"disk: the new disk's path", "kind: \"base\" or \"differencing\"",
       "type: \"dynamic\" or \"fixed\" (base disks)",
       "size_bytes: the size in bytes (base disks)",
       "size_mb: the size in mebibytes (base disks of whole mebibytes)",
       "block_size: the block size in bytes, null for a fixed disk (base disks)",
       "parent: the parent as given (differencing)",
       "identifier: the new disk's identifier, or null when it could not be read"},
  };
}

namespace {

int RunInfo(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  const auto foreign = [&disk] { return ForeignDiskRefusal("show the info of", disk); };
  // A file of another format never opens as a VHD, so it is looked for only
  // once the engine cannot open the file, which spares a healthy disk's file
  // an open; with -U, whose probe opens it anyway, before the probe's
  // warning, as ever.
  const bool force_share = context.args.Has("--force-share");
  if (force_share) {
    if (MaybeFailure refusal = foreign()) return ReportFailure(context, *refusal);
    // The facts are read without locks anyway; -U says what that means.
    std::string file;
    if (!DiskFileOf(disk, &file)) ReadBesideAWriter(context, file);
  }
  DiskInfo info;
  DiskInfoQuery query;
  // The library's own queries, whose lines --verbose shows.
  query.ask_library = context.args.verbose;
  if (!force_share) query.when_unopened = foreign;
  const MaybeFailure failure = QueryDiskInfo(disk, &info, query);
  if (!failure && !info.service_available) {
    context.console.Err(
        "ktvhd info: note: the virtual disk service does not answer, " +
        DescribeErrorCode(errors::kCallNotImplemented) +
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

}  // namespace

CommandDefinition InfoCommand() {
  return CommandDefinition{
      "info",
      RunInfo,
      {"DISK"},
      "show a disk's identity, its sizes, type and creator, its chain and whether it is attached",
      {"Shows the disk's identifier; for a differencing disk its parent's path and the "
       "parent identifier the child records, for a base disk that it is one; and whether the "
       "disk is attached, with its device path. When DISK is a \".ktl\" link, the path it "
       "resolves to is shown too.",
       "Then what the file itself records: the type (fixed, dynamic or differencing); the "
       "virtual size and the file size, each in bytes and for people (a pair in one unit); the "
       "block size (none for "
       "a fixed disk); the bytes allocated: the bytes of the file the disk's structures take, "
       "that is each allocated block with its sector bitmap plus the metadata (the footer and "
       "its copy, the dynamic header, the block table and the parent locators), or for a fixed "
       "disk its data and footer (the file may be longer: room reserved for new blocks); the "
       "disk size, what the host file system has allocated for the file (less than its size "
       "where it is sparse), as qemu-img's \"disk size\"; the "
       "creation time stamp (ISO 8601, UTC); and the creator application, its version and the "
       "host system it names.",
       "Then the chain, level by level from the disk down to its base: each level's path, type, "
       "identifier and creation time stamp, and for a differencing level the parent identifier "
       "and parent time stamp it records, each with whether it agrees with the level below. "
       "The parent time stamp is the parent file's modification time when the child was linked "
       "to it: once the parent file is written or copied after that, it no longer agrees. "
       "Readers do not check it, so a disagreeing time stamp is shown but is no failure.",
       "The chain below the disk is checked level by level: when it cannot be opened (a "
       "missing parent, a parent whose identifier changed, a loop, a chain deeper than the "
       "library opens), what could be read is still shown, the chain's listing ends with the "
       "level that breaks it, that level is named on standard error, and the exit status is 1 "
       "(with --json: \"ok\" is false).",
       "Where the platform's virtual disk service does not answer at all (it fails every call "
       "with error 120, ERROR_CALL_NOT_IMPLEMENTED, as under Wine), the identity facts come "
       "from the files alone, a note on standard error says so, whether the disk is attached "
       "is unknown, and the exit status is 0 for a sound chain."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {kForceShareOption},
      {"ktvhd info /srv/vm/child.vhd", "ktvhd info /srv/vm/child.vhd --json"},
      {"disk: the path given", "resolved: the link's target, or null when DISK is no link",
       "identifier: the disk's identifier", "kind: \"base\" or \"differencing\"",
       "parent: the parent's path, or null", "parent_identifier: as the child records it, or null",
       "attached: true or false; null when the virtual disk service does not answer",
       "device: the device path when attached, else null",
       "service_available: false when the virtual disk service does not answer (the facts "
       "above then come from the files)",
       "type: \"fixed\", \"dynamic\" or \"differencing\" (this and every member below is "
       "null when the disk's file cannot be read)",
       "virtual_size, file_size: bytes",
       "block_size, block_count, allocated_blocks: bytes per block, blocks covering the disk, "
       "blocks in the file (null for a fixed disk)",
       "allocated_bytes: the bytes the disk's structures take (see above)",
       "host_allocated_bytes: what the host file system has allocated for the file (qemu-img's "
       "\"disk size\"), or null when unknown",
       "created: the creation time stamp, \"2026-12-23T21:05:00Z\"",
       "creator: {\"application\", \"version\" (\"10.0\"), \"host_os\"}, the footer's "
       "four-character fields as text (\"win \", \"Wi2k\")",
       "chain_complete: true when the chain reaches a base disk",
       "chain: one object per level from the disk down: level, path, type, identifier, "
       "created, virtual_size, file_size, allocated_bytes, parent_identifier (as recorded), "
       "parent_identifier_agrees, parent_timestamp (as recorded), parent_modified (the parent "
       "file's modification time), parent_timestamp_agrees; the parent members are null for a "
       "base level, an agreement is null when no parent was found to compare with",
       "and under the names `qemu-img info --output=json` uses, so that a script written for it "
       "reads a VHD chain unchanged: filename (the disk), format (\"vpc\"), virtual-size, "
       "actual-size (as host_allocated_bytes), cluster-size (the block size; none for a fixed "
       "disk), dirty-flag (false: a VHD has none), and for a differencing disk "
       "backing-filename (the parent as recorded), full-backing-filename (the parent file "
       "found) and backing-filename-format (\"vpc\")"},
  };
}

namespace {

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
  // A level below the top of a disk in use is merged by the process
  // holding its chain. The top, which clients write, goes to the library,
  // which refuses it (32) as the platform does, naming the attachment.
  const std::string file = BackingFile(disk);
  ChainHolder holder;
  if (FindChainHolder(file, &holder) && holder.index > 0) {
    return RunHeldMerge(context, disk, file, static_cast<uint32_t>(depth), holder);
  }
  for (const char* option : {"--no-wait", "--remove"}) {
    if (context.args.Has(option)) {
      return UsageError(context, std::string(option) +
                                     " is for a level whose disk is in use (attached or "
                                     "served), and no process holds " +
                                     disk);
    }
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

}  // namespace

CommandDefinition MergeCommand() {
  return CommandDefinition{
      "merge",
      RunMerge,
      {"DISK [--depth N] [-p] [--no-wait] [--remove] [--force]"},
      "merge a differencing disk into its ancestor",
      {"Merges DISK and the N-1 disks below it into the ancestor N levels down (N is 1 by "
       "default: the parent). Afterwards that ancestor reads as DISK read. DISK and the "
       "disks in between are left in place but no longer describe a consistent disk: "
       "delete them, or create new children.",
       "When DISK is a level below the top of a disk in use (attached, or served by "
       "\"ktvhd serve\"), the process holding the disk merges it while the disk stays in use: "
       "readers and writers notice nothing, and once the ancestor holds everything, the level "
       "above DISK is re-pointed at the ancestor and DISK and the levels in between leave the "
       "chain. Their files are then left for you to remove (--remove removes them). The top "
       "level, which clients write, never merges while in use (error 32). Another disk in "
       "DISK's folder that has DISK as its parent would read differently afterwards: merge "
       "refuses then (error 87) unless --force. One merge runs on a chain at a time (error 170 "
       "for a second); --no-wait returns once it has started, and \"ktvhd list\" shows how "
       "far it has come. A server that predates merging in use is named: detach the disk "
       "(or stop serving it) first.",
       kProgressNote, kServiceProgressNote},
      {{"DISK", false, "the differencing disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--depth", "N", "how many ancestor levels to merge into (1 to 4294967294)"},
       kProgressOption,
       {"--no-wait", nullptr, "for a disk in use: return once the merge has started"},
       {"--remove", nullptr, "for a disk in use: remove the merged files afterwards"},
       {"--force", nullptr, "merge even a level another disk in its folder has as its parent"}},
      {"ktvhd merge /srv/vm/child.vhd", "ktvhd merge /srv/vm/grandchild.vhd --depth 2",
       "ktvhd merge /srv/vm/mid.vhd -p --remove"},
      {"disk: the path given", "depth: the merge depth",
       "in_use_by, into, left, removed (a disk in use): who merged it, the ancestor, the files "
       "no longer used and those removed; started instead of left and removed with --no-wait"},
  };
}

namespace {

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

}  // namespace

CommandDefinition CompactCommand() {
  return CommandDefinition{
      "compact",
      RunCompact,
      {"DISK [-p]"},
      "compact a dynamic or differencing disk",
      {"Runs a full compaction, which gives back the space of blocks that hold only zeros, "
       "and prints the file's size before and after.",
       kProgressNote, kServiceProgressNote},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {kProgressOption},
      {"ktvhd compact /srv/vm/base.vhd"},
      {"disk: the path given", "bytes_before, bytes_after: the file's size, or null when unknown"},
  };
}

namespace {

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

}  // namespace

CommandDefinition SetParentCommand() {
  return CommandDefinition{
      "set-parent",
      RunSetParent,
      {"DISK PARENT"},
      "point a differencing disk at a new parent path",
      {"Records PARENT as the parent of the differencing disk DISK, for example after the "
       "parent was moved. PARENT is made absolute but otherwise used unchanged: a \".ktl\" "
       "name is not resolved here.",
       "PARENT must be the disk DISK was made over (its identifier and size). It is refused, "
       "and nothing is written, when DISK over PARENT's chain would be deeper than the 256 "
       "disks the library opens, or when the chain would loop: PARENT is DISK itself, or DISK "
       "is among the disks below PARENT. " PARENT_BACKSLASH_RULE},
      {{"DISK", false, "the differencing disk, or a \".ktl\" link to it", Completes::kDisk},
       {"PARENT", false, "the parent disk's new path", Completes::kDisk}},
      {},
      {"ktvhd set-parent /srv/vm/child.vhd /srv/moved/base.vhd"},
      {"disk: the path given", "parent: the parent path recorded"},
  };
}

namespace {

// The identifier asked for, or a random one: the exit status when the
// command ends here (a text that is no identifier, the all-zero one, no
// random bytes).
std::optional<int> NewIdentifier(const CommandContext& context, GUID* new_id) {
  if (context.args.positionals.size() > 1) {
    const std::string& text = context.args.positionals[1];
    if (!IdentifierFromText(text, new_id)) {
      return ReportUsageError(context.console, &context.definition,
                              "\"" + text +
                                  "\" is not an identifier: expected 36 characters, "
                                  "8-4-4-4-12 hexadecimal digits joined by hyphens");
    }
  } else if (!RandomIdentifier(new_id)) {
    context.console.Err("ktvhd set-id: the system supplied no random bytes for a new identifier");
    return kExitFailed;
  }
  const GUID all_zero{};
  if (std::memcmp(new_id, &all_zero, sizeof all_zero) == 0) {
    return ReportUsageError(
        context.console, &context.definition,
        "the all-zero identifier names no disk: give another one, or none for a random one");
  }
  return std::nullopt;
}

std::string JoinedNames(const std::vector<std::string>& paths) {
  std::string names;
  for (const std::string& path : paths) names += (names.empty() ? "" : ", ") + path;
  return names;
}

int ReportIdentifierChanged(const CommandContext& context, const std::string& disk,
                            const std::string* old_text, const GUID& new_id,
                            const std::vector<std::string>& children) {
  if (!children.empty()) {
    context.console.Err(
        "ktvhd set-id: warning: " +
        context.console.Paint(Stream::kError, Tone::kBad,
                              JoinedNames(children) + " no longer open" +
                                  (children.size() == 1 ? "s" : "") + ": " +
                                  (children.size() == 1 ? "it records" : "they record") +
                                  " the old identifier " + *old_text));
  }
  std::string new_text;
  const bool new_known = IdentifierToText(new_id, &new_text);
  JsonObject json;
  json.Text("disk", disk)
      .TextOrNull("old_identifier", old_text)
      .TextOrNull("identifier", new_known ? &new_text : nullptr);
  return ReportSuccess(context,
                       {"identifier of " + disk + ": " + (old_text ? *old_text : "unknown") +
                        " -> " + (new_known ? new_text : "unknown")},
                       json);
}

int RunSetId(const CommandContext& context) {
  const std::string disk = PathArgument(DiskArgument(context));
  GUID new_id{};
  if (std::optional<int> ended = NewIdentifier(context, &new_id)) return *ended;
  GUID old_id{};
  if (MaybeFailure failure = ReadIdentifier(disk, &old_id)) return ReportFailure(context, *failure);
  std::string old_text;
  const bool old_known = IdentifierToText(old_id, &old_text);
  // The identifier the disk already has cuts nobody off.
  const bool unchanged = std::memcmp(&new_id, &old_id, sizeof old_id) == 0;
  const std::vector<std::string> children = old_known && !unchanged
                                                ? ChildrenRecording(disk, old_text)
                                                : std::vector<std::string>();
  if (!children.empty() && !context.args.Has("--force")) {
    Failure failure;
    failure.action = "give a new identifier to";
    failure.path = disk;
    failure.cause = JoinedNames(children) + (children.size() == 1 ? " records" : " record") +
                    " its identifier as the parent's and would no longer open; give --force "
                    "to change it anyway";
    return ReportFailure(context, failure);
  }
  if (MaybeFailure failure = WriteIdentifier(disk, new_id)) return ReportFailure(context, *failure);
  return ReportIdentifierChanged(context, disk, old_known ? &old_text : nullptr, new_id, children);
}

}  // namespace

CommandDefinition SetIdCommand() {
  return CommandDefinition{
      "set-id",
      RunSetId,
      {"DISK [ID] [--force]"},
      "rewrite a disk's identifier",
      {"Replaces the identifier of DISK with ID, or with a fresh random identifier when ID "
       "is omitted, and prints the old and the new one. ID is the 36-character form of "
       "five groups of 8-4-4-4-12 hexadecimal digits joined by hyphens, in either letter "
       "case, without braces.",
       "A differencing disk records its parent's identifier, so giving a parent a new "
       "identifier detaches it from its existing children. The disks in the same folder that "
       "record DISK's identifier as their parent's are looked for first: when there are any, "
       "set-id refuses unless --force is given, and warns after the change. The all-zero "
       "identifier is refused."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk},
       {"ID", true, "the new identifier (default: a random one)", Completes::kNothing}},
      {{"--force", nullptr,
        "change it even when disks in the same folder record it as their parent's"}},
      {"ktvhd set-id /srv/vm/copy.vhd",
       "ktvhd set-id /srv/vm/copy.vhd 6B29FC40-CA47-1067-B31D-00DD010662DA"},
      {"disk: the path given", "old_identifier: the identifier before, or null when unreadable",
       "identifier: the identifier now"},
  };
}

}  // namespace ktvhd_tool
