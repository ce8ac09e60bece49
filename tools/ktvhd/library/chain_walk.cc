#include "library/chain_walk.h"

#include <algorithm>
#include <set>

#include "cli/error_meanings.h"
#include "host/error_codes.h"
#include "host/host_system.h"
#include "library/library_calls.h"

namespace ktvhd_tool {
namespace {


Failure ChainProblem(const std::string& action, const std::string& path, uint32_t code,
                     const std::string& cause) {
  Failure failure;
  failure.action = action;
  failure.path = path;
  failure.code = code;
  failure.cause = cause;
  return failure;
}

bool HasVhdExtension(const std::string& name) {
  std::string extension = name.substr(name.size() - 4);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".vhd";
}

}  // namespace

ChainWalk WalkChain(const std::string& disk, size_t max_levels,
                    const DiskParentAnswers* answers) {
  const LibraryLinesMuted muted;
  ChainWalk walk;
  walk.levels.push_back(disk);
  std::set<std::string> seen = {disk};
  std::string resolved;
  if (HasLinkExtension(disk) && !ResolveLink(disk, &resolved)) seen.insert(resolved);
  while (walk.levels.size() < max_levels) {
    const std::string child = walk.levels.back();
    // The caller's answers stand for the disk's own queries.
    const DiskParentAnswers* known = walk.levels.size() == 1 ? answers : nullptr;
    ParentKind kind = ParentKind::kBaseDisk;
    std::string parent;
    if (known != nullptr) {
      if (known->parent_path_failure) {
        walk.problem = known->parent_path_failure;
        return walk;
      }
      kind = known->kind;
      parent = known->parent;
    } else if (MaybeFailure failure = ReadParentPath(child, &kind, &parent)) {
      walk.problem = failure;
      return walk;
    }
    if (kind == ParentKind::kBaseDisk) {
      walk.complete = true;
      return walk;
    }
    if (kind == ParentKind::kNoLocation) {
      walk.problem =
          ChainProblem("find the parent of", child, errors::kNoParentLocation,
                       "the differencing disk records no parent location; \"ktvhd set-parent\" "
                       "can record one");
      return walk;
    }
    if (seen.count(parent) != 0) {
      walk.problem =
          ChainProblem("open the chain of", disk, errors::kDifferencingChainCycleDetected,
                       parent == child ? "the chain loops: " + child + " names itself as its parent"
                                       : "the chain loops: " + child + " names " + parent +
                                             " as its parent, which is already in the chain");
      return walk;
    }
    GUID recorded{};
    if (known != nullptr && known->parent_identifier_read) {
      if (known->parent_identifier_failure) {
        walk.problem = known->parent_identifier_failure;
        return walk;
      }
      recorded = known->parent_identifier;
    } else if (MaybeFailure failure = ReadParentIdentifier(child, &recorded)) {
      walk.problem = failure;
      return walk;
    }
    GUID actual{};
    if (MaybeFailure failure = ReadIdentifier(parent, &actual)) {
      failure->action = "open the parent";
      failure->path = parent;
      failure->detail = " of " + child;
      walk.problem = failure;
      return walk;
    }
    std::string recorded_text;
    std::string actual_text;
    if (!IdentifierToText(recorded, &recorded_text) || !IdentifierToText(actual, &actual_text)) {
      walk.problem = ChainProblem("convert the identifiers of", child, 0,
                                  "the library converts no identifier");
      return walk;
    }
    if (recorded_text != actual_text) {
      Failure failure = ChainProblem(
          "use the parent", parent, errors::kChildParentIdMismatch,
          "its identifier is " + actual_text + ", but the child records " + recorded_text +
              ": the parent was replaced, or its identifier was changed");
      failure.detail = " of " + child;
      walk.problem = failure;
      return walk;
    }
    walk.levels.push_back(parent);
    seen.insert(parent);
  }
  return walk;
}

std::vector<std::string> ChildrenRecording(const std::string& disk, const std::string& id) {
  const LibraryLinesMuted muted;
  std::string file = disk;
  std::string resolved;
  if (HasLinkExtension(disk) && !ResolveLink(disk, &resolved)) file = resolved;
  const std::string folder = FolderOf(file);
  std::vector<std::string> names;
  std::vector<std::string> children;
  if (!ListFolder(folder, &names)) return children;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() < 4 || !HasVhdExtension(name)) continue;
    const std::string candidate = JoinPath(folder, name);
    if (candidate == file) continue;
    GUID recorded{};
    std::string text;
    if (!ReadParentIdentifier(candidate, &recorded) && IdentifierToText(recorded, &text) &&
        text == id) {
      children.push_back(candidate);
    }
  }
  return children;
}

}  // namespace ktvhd_tool
