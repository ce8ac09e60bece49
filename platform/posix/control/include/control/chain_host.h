// The control channel's host over an open vhd::Chain: what both servers
// (the attachment's and the serving plugin) answer, with the engine's
// merge inside an open chain (vhd/online_merge.h) doing the work.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "control/server.h"
#include "vhd/chain.h"
#include "vhd/compaction.h"
#include "vhd/status.h"

namespace control {

class ChainHost final : public Host {
 public:
  // chain (and guard, which may be null) outlive the host. switched, when
  // set, is called on the merge thread after each switch, once the
  // chain's new levels are what Levels() answers.
  ChainHost(vhd::Chain& chain, vhd::LayoutGuard* guard, std::function<void()> switched = {});

  // Every merge asked of it is refused with code and message (a chain the
  // holder cannot merge in, such as a read-only attachment's).
  void Refuse(vhd::Status code, std::string message);

  std::vector<Level> Levels() override;
  vhd::Status Merge(uint32_t level, uint32_t depth, const vhd::ProgressCallback& progress,
                    std::vector<std::string>* left, std::string* message) override;

 private:
  // Reads the chain's levels; only where no switch can run meanwhile (at
  // construction, and on the merge thread after a merge).
  void Refresh();

  vhd::Chain& chain_;
  vhd::LayoutGuard* const guard_;
  const std::function<void()> switched_;
  std::mutex mutex_;
  std::vector<Level> levels_;
  vhd::Status refusal_ = vhd::kOk;
  std::string refusal_message_;
};

}  // namespace control
