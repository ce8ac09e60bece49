// Telling a VHD from the other disk image formats a file may hold, by the
// signatures those formats document. A file handed to a VHD command that is
// a qcow2 or a VMDK image would otherwise be read as a raw disk (its
// container's bytes copied as if they were the disk's) or fail as a VHD
// whose footer is damaged; recognised, it can be refused by name.
//
// The recognition is a pure function of the file's first bytes, its last
// sector and its size; IdentifyImageFile reads those and hands them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vhd/env.h"
#include "vhd/file.h"
#include "vhd/status.h"

namespace vhd {

enum class ImageKind {
  kUnknown,  // no signature known here: a raw image, or damaged beyond telling
  kVhd,      // the footer cookie at the end or at offset 0
  kQcow,     // qcow version 1
  kQcow2,    // qcow2 (versions 2 and 3)
  kQed,
  kVmdk,            // a VMDK sparse extent ("KDMV", or ESX's "COWD")
  kVmdkDescriptor,  // a VMDK descriptor file (text naming the extents)
  kVdi,
  kVhdx,
  kParallels,
  kDmg,
  kBochs,
};

// How many leading bytes RecognizeImage looks at, at most.
constexpr size_t kSignatureHeadBytes = 4096;
// The trailing bytes it looks at: the last sector.
constexpr size_t kSignatureTailBytes = 512;

// head: the file's first min(size, kSignatureHeadBytes) bytes; tail: its
// last min(size, kSignatureTailBytes) bytes (the two may overlap in a
// small file). A VHD footer cookie wins over every other signature: a
// fixed VHD's data is its guest's, which may well begin like any image.
ImageKind RecognizeImage(const uint8_t* head, size_t head_size, const uint8_t* tail,
                         size_t tail_size, uint64_t file_size);

// For a foreign kind: "a qcow2 image", "a VMDK descriptor file", ...
// For kVhd "a VHD", for kUnknown "a raw image".
const char* ImageKindDescription(ImageKind kind);

// qemu-img's name of the format (its -f value): "qcow2", "vmdk", "vdi", ...;
// "vpc" for kVhd, "raw" for kUnknown.
const char* ImageKindQemuFormat(ImageKind kind);

// Neither a VHD nor unknown: a format of its own that must not be read as
// a raw disk.
constexpr bool IsForeignImage(ImageKind kind) {
  return kind != ImageKind::kUnknown && kind != ImageKind::kVhd;
}

// Reads file's first bytes and last sector and recognises them.
Status IdentifyImage(File& file, ImageKind* kind);

// Opens path for reading (sharing it with every other opener) and
// recognises it. A failure to open or read is returned as it is.
Status IdentifyImageFile(Env& env, const std::string& path, ImageKind* kind);

}  // namespace vhd
