// A failed operation's real cause, found by looking at the disk after the
// library refused: the service's code alone often names only the symptom
// ("the file is in use", "a parameter is not valid"). Each function sets
// failure->cause when it finds one and leaves the failure alone otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "cli/failure.h"

namespace ktvhd_tool {

// Causes that any command can meet: a disk (or a disk below it) attached,
// or a file cut short. Looks at failure->path.
void ExplainFailure(Failure* failure);

// Merge: a base disk, or fewer ancestors than depth.
void ExplainMergeFailure(const std::string& disk, uint32_t depth, Failure* failure);

// Compaction: a fixed disk.
void ExplainCompactFailure(const std::string& disk, Failure* failure);

// A new parent path (set-parent, create --parent): a file that is no VHD,
// another disk than the parent, a chain too deep or looping, a name the
// parent locators cannot carry.
void ExplainParentFailure(const std::string& disk, const std::string& parent, Failure* failure);

}  // namespace ktvhd_tool
