#include "vhd/image_signature.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vhd/file.h"

namespace vhd {
namespace {

// The signatures, as each format's own documentation gives them:
//   VHD        "conectix" at the start of the footer (the last sector; a
//              copy at offset 0 in dynamic and differencing disks)
//   qcow       "QFI\xfb" at 0, then the version, big-endian: 1 for qcow,
//              2 or 3 for qcow2
//   QED        "QED\0" at 0
//   VMDK       "KDMV" at 0 (hosted sparse extent, little-endian magic
//              0x564d444b), "COWD" at 0 (ESX sparse extent); a descriptor
//              file is text that begins "# Disk DescriptorFile" or sets
//              "createType="
//   VDI        0xbeda107f, little-endian, at offset 0x40 (after the text
//              "<<< Oracle VM VirtualBox Disk Image >>>")
//   VHDX       "vhdxfile" at 0
//   Parallels  "WithoutFreeSpace" or "WithouFreSpacExt" at 0
//   DMG (UDIF) "koly" at the start of the last sector
//   Bochs      "Bochs Virtual HD Image" at 0
// LUKS and ISO 9660 signatures are left out on purpose: they mark what a
// raw disk legitimately holds (an encrypted or a CD file system).

bool StartsWith(const uint8_t* bytes, size_t size, size_t at, const char* text, size_t length) {
  return at <= size && length <= size - at && std::memcmp(bytes + at, text, length) == 0;
}

template <size_t N>
bool HasAt(const uint8_t* bytes, size_t size, size_t at, const char (&text)[N]) {
  return StartsWith(bytes, size, at, text, N - 1);
}

// A VMDK descriptor is a short text file; a raw disk's first sectors are
// not all text (and its size is whole sectors, which a descriptor's seldom
// is, though it may be).
bool IsVmdkDescriptor(const uint8_t* head, size_t size) {
  size_t at = 0;
  if (HasAt(head, size, 0, "\xef\xbb\xbf")) at = 3;  // a UTF-8 byte order mark
  if (HasAt(head, size, at, "# Disk DescriptorFile")) return true;
  // Without the comment line: text only, with a line setting createType.
  bool line_start = true;
  bool create_type = false;
  for (size_t i = at; i < size; ++i) {
    const uint8_t c = head[i];
    if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) return false;
    if (line_start && HasAt(head + i, size - i, 0, "createType=")) create_type = true;
    line_start = c == '\n';
  }
  return create_type;
}

}  // namespace

ImageKind RecognizeImage(const uint8_t* head, size_t head_size, const uint8_t* tail,
                         size_t tail_size, uint64_t file_size) {
  if (head == nullptr) head_size = 0;
  if (tail == nullptr) tail_size = 0;
  if (head_size > file_size) head_size = static_cast<size_t>(file_size);
  if (tail_size > file_size) tail_size = static_cast<size_t>(file_size);
  const bool whole_tail = tail_size == kSignatureTailBytes;
  if ((whole_tail && HasAt(tail, tail_size, 0, "conectix")) ||
      (file_size >= kSignatureTailBytes && HasAt(head, head_size, 0, "conectix"))) {
    return ImageKind::kVhd;
  }
  if (HasAt(head, head_size, 0, "QFI\xfb") && head_size >= 8) {
    const uint32_t version = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                             (uint32_t{head[6]} << 8) | uint32_t{head[7]};
    return version == 1 ? ImageKind::kQcow : ImageKind::kQcow2;
  }
  if (StartsWith(head, head_size, 0, "QED\0", 4)) return ImageKind::kQed;
  if (HasAt(head, head_size, 0, "KDMV") || HasAt(head, head_size, 0, "COWD")) {
    return ImageKind::kVmdk;
  }
  if (HasAt(head, head_size, 0x40, "\x7f\x10\xda\xbe")) return ImageKind::kVdi;
  if (HasAt(head, head_size, 0, "vhdxfile")) return ImageKind::kVhdx;
  if (HasAt(head, head_size, 0, "WithoutFreeSpace") ||
      HasAt(head, head_size, 0, "WithouFreSpacExt")) {
    return ImageKind::kParallels;
  }
  if (HasAt(head, head_size, 0, "Bochs Virtual HD Image")) return ImageKind::kBochs;
  if (whole_tail && HasAt(tail, tail_size, 0, "koly")) return ImageKind::kDmg;
  if (IsVmdkDescriptor(head, head_size)) return ImageKind::kVmdkDescriptor;
  return ImageKind::kUnknown;
}

const char* ImageKindDescription(ImageKind kind) {
  switch (kind) {
    case ImageKind::kUnknown: return "a raw image";
    case ImageKind::kVhd: return "a VHD";
    case ImageKind::kQcow: return "a qcow image";
    case ImageKind::kQcow2: return "a qcow2 image";
    case ImageKind::kQed: return "a QED image";
    case ImageKind::kVmdk: return "a VMDK image";
    case ImageKind::kVmdkDescriptor: return "a VMDK descriptor file";
    case ImageKind::kVdi: return "a VDI image";
    case ImageKind::kVhdx: return "a VHDX image";
    case ImageKind::kParallels: return "a Parallels image";
    case ImageKind::kDmg: return "a DMG image";
    case ImageKind::kBochs: return "a Bochs image";
  }
  return "an image of an unknown kind";
}

const char* ImageKindQemuFormat(ImageKind kind) {
  switch (kind) {
    case ImageKind::kUnknown: return "raw";
    case ImageKind::kVhd: return "vpc";
    case ImageKind::kQcow: return "qcow";
    case ImageKind::kQcow2: return "qcow2";
    case ImageKind::kQed: return "qed";
    case ImageKind::kVmdk:
    case ImageKind::kVmdkDescriptor: return "vmdk";
    case ImageKind::kVdi: return "vdi";
    case ImageKind::kVhdx: return "vhdx";
    case ImageKind::kParallels: return "parallels";
    case ImageKind::kDmg: return "dmg";
    case ImageKind::kBochs: return "bochs";
  }
  return "raw";
}

Status IdentifyImage(File& file, ImageKind* kind) {
  *kind = ImageKind::kUnknown;
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(file.GetSize(&size));
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, kSignatureHeadBytes)));
  std::vector<uint8_t> tail(static_cast<size_t>(std::min<uint64_t>(size, kSignatureTailBytes)));
  if (!head.empty()) KTVHD_RETURN_IF_ERROR(file.ReadAt(0, head.data(), head.size()));
  if (!tail.empty()) KTVHD_RETURN_IF_ERROR(file.ReadAt(size - tail.size(), tail.data(), tail.size()));
  *kind = RecognizeImage(head.data(), head.size(), tail.data(), tail.size(), size);
  return kOk;
}

Status IdentifyImageFile(Env& env, const std::string& path, ImageKind* kind) {
  *kind = ImageKind::kUnknown;
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(env.Open(path, FileAccess::kReadOnly, &file));
  return IdentifyImage(*file, kind);
}

}  // namespace vhd
