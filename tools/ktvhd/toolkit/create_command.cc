// create's engine side: the base disks the library's export cannot make
// (fixed disks, sizes that are no whole number of mebibytes, other block
// sizes). The command itself is RunCreate (disk_commands.cc).
#include <memory>
#include <string>

#include "toolkit/engine_disk.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {

MaybeFailure CreateDiskFile(const std::string& disk, bool fixed, uint64_t size,
                            uint32_t block_size) {
  vhd::ChainCreateOptions options;
  options.type = fixed ? vhd::DiskType::kFixed : vhd::DiskType::kDynamic;
  options.virtual_size = size;
  options.block_size = block_size;
  std::unique_ptr<vhd::Chain> chain;
  vhd::Status s = vhd::Chain::Create(vhd_env::DefaultEnv(), disk, options, &chain);
  if (s == vhd::kOk) s = chain->Close();
  if (s != vhd::kOk) return EngineFailure("create the disk", disk, vhd::StatusCode(s));
  return std::nullopt;
}

}  // namespace ktvhd_tool
