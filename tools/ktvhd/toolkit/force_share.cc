// -U (--force-share) for the commands that only read: a disk another
// writer holds (served, attached) is read without locks, with a warning.
#include <memory>

#include "toolkit/engine_disk.h"
#include "vhd/image.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {

bool ReadBesideAWriter(const CommandContext& context, const std::string& file) {
  if (!context.args.Has("--force-share")) return false;
  // A writer holds the file's lock exclusively: a shared claim is refused.
  std::unique_ptr<vhd::Image> image;
  const vhd::Status s = vhd::Image::Open(vhd_env::DefaultEnv(), file, vhd::FileAccess::kReadOnly,
                                         vhd::LockMode::kShared, &image);
  if (s != vhd::kSharingViolation) return false;
  context.console.Err(std::string("ktvhd ") + context.definition.name + ": warning: " +
                      context.console.Paint(
                          Stream::kError, Tone::kBad,
                          file + " is open for writing elsewhere (served or attached): read "
                                 "without its lock (-U), the figures may be moving"));
  return true;
}

}  // namespace ktvhd_tool
