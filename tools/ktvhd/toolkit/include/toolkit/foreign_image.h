// Files that hold another image format than VHD (qcow2, VMDK, VDI, VHDX,
// ...), recognised by their signatures before a command reads them as a
// VHD or as a raw disk, and refused by name with the way on.
#pragma once

#include <string>

#include "cli/failure.h"

namespace ktvhd_tool {

enum class ForeignImageUse {
  kDisk,          // the command needs a VHD
  kConvertSource  // convert, which also takes raw images
};

// A failure "cannot ACTION FILE: a qcow2 image, ...: convert it with ..."
// when file carries another format's signature; nothing when it is a VHD,
// has no known signature, or cannot be read (the command's own reading
// then says why).
// The qemu-img command it suggests writes target, or FILE's name with
// ".vhd" when target is empty.
MaybeFailure ForeignImageRefusal(const std::string& action, const std::string& file,
                                 ForeignImageUse use, const std::string& target = "");

// The same for a disk argument as the library gets it (absolute): a ".ktl"
// name's target is the file examined.
MaybeFailure ForeignDiskRefusal(const std::string& action, const std::string& disk);

}  // namespace ktvhd_tool
