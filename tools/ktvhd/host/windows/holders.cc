#include "host/holders.h"

#include "host/error_codes.h"

namespace ktvhd_tool {

bool FindChainHolder(const std::string&, ChainHolder*) { return false; }

uint32_t AskHolderToMerge(const ChainHolder&, const std::string&, uint32_t, bool,
                          const std::function<void(uint64_t, uint64_t)>&, HeldMergeResult*) {
  return errors::kNotSupported;
}

std::vector<ServedEntry> ListServedDisks() { return {}; }

}  // namespace ktvhd_tool
