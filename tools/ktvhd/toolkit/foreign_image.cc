#include "toolkit/foreign_image.h"

#include "toolkit/engine_disk.h"
#include "vhd/image_signature.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {
namespace {

// "/srv/vm/disk.qcow2" -> "/srv/vm/disk.vhd"
std::string VhdNameBeside(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  const size_t dot = file.rfind('.');
  const bool has_extension = dot != std::string::npos &&
                             (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? file.substr(0, dot) : file) + ".vhd";
}

}  // namespace

MaybeFailure ForeignImageRefusal(const std::string& action, const std::string& file,
                                 ForeignImageUse use, const std::string& target) {
  vhd::ImageKind kind = vhd::ImageKind::kUnknown;
  if (vhd::IdentifyImageFile(vhd_env::DefaultEnv(), file, &kind) != vhd::kOk ||
      !vhd::IsForeignImage(kind)) {
    return std::nullopt;
  }
  // The names are the user's: each goes in as one shell word.
  const std::string qemu = std::string("qemu-img convert -f ") + vhd::ImageKindQemuFormat(kind) +
                           " -O vpc " + ShellWord(file) + " " +
                           ShellWord(target.empty() ? VhdNameBeside(file) : target);
  Failure failure;
  failure.action = action;
  failure.path = file;
  if (use == ForeignImageUse::kConvertSource) {
    failure.cause = std::string(vhd::ImageKindDescription(kind)) +
                    ", not a VHD or a raw disk: convert it with \"" + qemu +
                    "\", or give --source-format raw to copy its bytes";
  } else {
    failure.cause = std::string(vhd::ImageKindDescription(kind)) +
                    ", not a VHD: convert it into one first, with \"" + qemu + "\"";
  }
  return failure;
}

MaybeFailure ForeignDiskRefusal(const std::string& action, const std::string& disk) {
  std::string file;
  if (DiskFileOf(disk, &file)) return std::nullopt;
  return ForeignImageRefusal(action, file, ForeignImageUse::kDisk);
}

}  // namespace ktvhd_tool
