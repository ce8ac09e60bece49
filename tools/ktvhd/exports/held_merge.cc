#include "held_merge.h"

#include <cstdio>
#include <vector>

#include "cli/json_text.h"
#include "cli/progress_line.h"
#include "cli/shell_texts.h"
#include "host/attachments.h"
#include "host/error_codes.h"
#include "host/host_system.h"
#include "library/library_calls.h"

namespace ktvhd_tool {
namespace {

bool EndsWithVhd(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".vhd";
}

// A disk in the level's folder, other than the chain's own levels, whose
// parent is the level: after the merge it would read differently.
bool OtherChildOf(const std::string& file, const ChainHolder& holder, std::string* child) {
  std::vector<std::string> names;
  const std::string folder = FolderOf(file);
  if (!ListFolder(folder, &names)) return false;
  const LibraryLinesMuted muted;
  for (const std::string& name : names) {
    if (!EndsWithVhd(name)) continue;
    const std::string candidate = JoinPath(folder, name);
    bool in_chain = false;
    for (const std::string& level : holder.levels) in_chain |= SameFile(level, candidate);
    if (in_chain) continue;
    ParentKind kind = ParentKind::kBaseDisk;
    std::string parent;
    if (ReadParentPath(candidate, &kind, &parent) || kind != ParentKind::kParent) continue;
    if (SameFile(parent, file)) {
      *child = candidate;
      return true;
    }
  }
  return false;
}

Failure HeldFailure(const std::string& disk, uint32_t code, const std::string& cause) {
  Failure failure;
  failure.action = "merge";
  failure.path = disk;
  failure.code = code;
  failure.cause = cause;
  return failure;
}

// What stops the merge before the holder is asked; nothing when it may go.
MaybeFailure Refusal(const CommandContext& context, const std::string& disk,
                     const std::string& file, uint32_t depth, const ChainHolder& holder) {
  const std::string& top = holder.levels.empty() ? disk : holder.levels[0];
  if (holder.socket.empty()) {
    return HeldFailure(disk, errors::kSharingViolation,
                       "it is in use by " + holder.what +
                           ", whose server predates merging a disk in use: detach it first "
                           "(ktvhd detach " +
                           ShellWord(top) + "), merge, and attach it again");
  }
  const size_t below = holder.levels.size() - holder.index - 1;
  if (depth > below) {
    return HeldFailure(disk, errors::kInvalidParameter,
                       below == 0 ? "it is the base of its chain: it has no parent to merge into"
                                  : "it has only " + std::to_string(below) +
                                        (below == 1 ? " ancestor" : " ancestors") +
                                        ", so --depth can be at most " + std::to_string(below));
  }
  std::string child;
  if (!context.args.Has("--force") && OtherChildOf(file, holder, &child)) {
    return HeldFailure(disk, errors::kInvalidParameter,
                       ShellWord(child) +
                           " is another child of it, which would read "
                           "differently once its parent is merged: --force "
                           "merges it anyway");
  }
  return std::nullopt;
}

std::string Causes(uint32_t code, const std::string& message) {
  if (code == errors::kBusy) {
    return "a merge is already running on this chain (\"ktvhd list\" shows how far it has come)";
  }
  return message;
}

}  // namespace

int RunHeldMerge(const CommandContext& context, const std::string& disk, const std::string& file,
                 uint32_t depth, const ChainHolder& holder) {
  if (MaybeFailure refused = Refusal(context, disk, file, depth, holder)) {
    return ReportFailure(context, *refused);
  }
  const std::string above = holder.levels[holder.index - 1];
  const std::string into = holder.levels[holder.index + depth];
  const bool wait = !context.args.Has("--no-wait");
  HeldMergeResult result;
  uint32_t code = 0;
  if (context.args.Has("--progress") && wait) {
    ProgressLine line("merge");
    code = AskHolderToMerge(
        holder, file, depth, true,
        [&line](uint64_t done, uint64_t total) { line.Update(done, total); }, &result);
    if (code == 0) line.Complete();
  } else {
    code = AskHolderToMerge(holder, file, depth, wait, {}, &result);
  }
  if (code != 0) {
    Failure failure = HeldFailure(disk, code, Causes(code, result.message));
    failure.detail = " (in use by " + holder.what + ")";
    return ReportFailure(context, failure);
  }
  JsonObject json;
  json.Text("disk", disk).Number("depth", depth).Text("in_use_by", holder.what).Text("into", into);
  if (!wait) {
    json.Bool("started", true);
    return ReportSuccess(context,
                         {"merging " + disk + " into " + into + " in " + holder.what +
                          "; \"ktvhd list\" shows how far it has come"},
                         json);
  }
  std::vector<std::string> lines = {
      "merged " + disk + " into " + into + " while " + holder.what + " kept the disk in use",
      above + " now rests on " + into};
  const bool remove = context.args.Has("--remove");
  JsonArray left;
  JsonArray removed;
  for (const std::string& path : result.left) {
    left.Raw(JsonQuote(path));
    // Only what this merge took out of the chain, as the tool found the
    // chain before asking: the holder's word alone removes nothing.
    bool merged_level = false;
    for (uint32_t i = 0; i < depth; ++i) {
      merged_level |= SameFile(path, holder.levels[holder.index + i]);
    }
    if (remove && merged_level && std::remove(path.c_str()) == 0) {
      removed.Raw(JsonQuote(path));
      lines.push_back("removed " + path);
    } else {
      lines.push_back(path + " is no longer used: remove it" +
                      (remove ? "" : " (merge --remove does so)"));
    }
  }
  json.Raw("left", left.Json()).Raw("removed", removed.Json());
  return ReportSuccess(context, lines, json);
}

}  // namespace ktvhd_tool
