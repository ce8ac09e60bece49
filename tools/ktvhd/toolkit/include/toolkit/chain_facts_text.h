// The files' facts as "ktvhd info" shows them: the disk's own lines (type,
// sizes, blocks, creation, creator) and the chain level by level, as text
// lines and as JSON members.
#pragma once

#include <string>
#include <vector>

#include "cli/json_text.h"
#include "toolkit/chain_facts.h"

namespace ktvhd_tool {

// "type:" padded to info's value column.
std::string InfoLabel(const std::string& label);

std::vector<std::string> FileFactLines(const ChainFacts& files);

// The members info's JSON document adds; every one null when files is null
// (the disk's file could not be read).
void AddFileFacts(const ChainFacts* files, JsonObject* json);

}  // namespace ktvhd_tool
