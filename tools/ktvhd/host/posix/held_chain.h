// What an attachment's server says of its chain over its control channel,
// for the attachments' list and the finding of holders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/holders.h"

namespace ktvhd_tool {

struct HeldChain {
  std::string socket;
  std::vector<std::string> levels;  // top first
  std::vector<uint64_t> devs;       // each level's identity
  std::vector<uint64_t> inos;
  bool has_merge = false;
  HeldMerge merge;
};

// False when the attachment of the image dev/ino has no server that
// answers on a control channel (none, or one that predates it).
bool AskAttachmentServer(dev_t dev, ino_t ino, HeldChain* chain);

}  // namespace ktvhd_tool
