// The chain below a disk, walked one level at a time with the library's
// single-disk queries, so that a chain the library cannot open as a whole
// can be told apart: which parent cannot be opened, whose identifier
// changed, where the chain loops.
#pragma once

#include <string>
#include <vector>

#include "cli/failure.h"

namespace ktvhd_tool {

struct ChainWalk {
  // The disk first, then each parent that opened and matched, in order.
  std::vector<std::string> levels;
  // Whether the walk reached a base disk (when false and problem is empty,
  // it stopped at the level limit it was given).
  bool complete = false;
  MaybeFailure problem;  // why the chain stops short
};

// The library's answers about the disk itself that the caller has read
// already (library_calls.h): the walk takes them instead of opening the
// disk again for them.
struct DiskParentAnswers;

// Walks at most max_levels levels (the disk included). The library's lines
// for these queries are muted: the walk reports what it finds itself.
ChainWalk WalkChain(const std::string& disk, size_t max_levels,
                    const DiskParentAnswers* answers = nullptr);

// The disks in the folder of disk's file (".vhd" names) that record id as
// their parent's identifier: the children a new identifier would cut off.
std::vector<std::string> ChildrenRecording(const std::string& disk, const std::string& id);

}  // namespace ktvhd_tool
