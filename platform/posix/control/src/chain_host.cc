#include "control/chain_host.h"

#include "vhd/image.h"
#include "vhd/online_merge.h"

namespace control {

ChainHost::ChainHost(vhd::Chain& chain, vhd::LayoutGuard* guard, std::function<void()> switched)
    : chain_(chain), guard_(guard), switched_(std::move(switched)) {
  Refresh();
}

void ChainHost::Refuse(vhd::Status code, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_ = code;
  refusal_message_ = std::move(message);
}

void ChainHost::Refresh() {
  std::vector<Level> levels;
  for (size_t i = 0; i < chain_.level_count(); ++i) {
    const vhd::Image& image = chain_.level(i);
    levels.push_back({image.identity().device, image.identity().inode, image.path()});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  levels_ = std::move(levels);
}

std::vector<Level> ChainHost::Levels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return levels_;
}

vhd::Status ChainHost::Merge(uint32_t level, uint32_t depth, const vhd::ProgressCallback& progress,
                             std::vector<std::string>* left, std::string* message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusal_ != vhd::kOk) {
      *message = refusal_message_;
      return refusal_;
    }
  }
  vhd::OnlineMergeOptions options;
  options.depth = depth;
  options.guard = guard_;
  options.progress = progress;
  vhd::OnlineMergeResult result;
  const vhd::Status status = vhd::MergeLevelInOpenChain(chain_, level, options, &result);
  if (result.switched) {
    Refresh();
    *left = result.left;
    if (switched_) switched_();
  }
  if (status == vhd::kSharingViolation) {
    *message = "another process holds the level it merges into (" +
               chain_.level(level + (result.switched ? 0 : depth)).path() +
               "): stop it, or wait until it is done";
  }
  return status;
}

}  // namespace control
