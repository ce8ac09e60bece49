#include "library/failure_causes.h"

#include <cstring>

#include "cli/command_definitions.h"
#include "host/attachments.h"
#include "host/error_codes.h"
#include "host/host_system.h"
#include "library/chain_walk.h"
#include "library/library_calls.h"

namespace ktvhd_tool {
namespace {

// The most disks a chain the library opens has, base included.
constexpr int kMaxChainDisks = 256;
// The service's codes for a file whose layout does not hold together: any
// of them may be how a file cut short first shows (ExplainLayout then looks
// at the file's ends). A truncated disk whose footer copy is damaged too
// fails on the copy's checksum or fields.
constexpr uint32_t kLayoutErrors[] = {
    errors::kDriveFooterMissing,
    errors::kDriveFooterChecksumMismatch,
    errors::kDriveFooterCorrupt,
    errors::kFormatUnknown,
    errors::kFormatUnsupportedVersion,
    errors::kSparseHeaderChecksumMismatch,
    errors::kSparseHeaderUnsupportedVersion,
    errors::kSparseHeaderCorrupt,
    errors::kBlockAllocationTableCorrupt,
    errors::kInvalidBlockSize,
    errors::kBitmapMismatch,
    errors::kInvalidFileSize,
};

// A chain is walked only this far to explain a failure.
constexpr size_t kLevelsLooked = 64;

// Every VHD file ends with a 512-byte footer that begins with this cookie;
// dynamic and differencing disks also keep a copy of it at byte 0.
constexpr char kFooterCookie[] = "conectix";
constexpr size_t kCookieBytes = sizeof kFooterCookie - 1;
constexpr uint64_t kFooterBytes = 512;

bool CookieAt(const std::string& file, uint64_t offset) {
  char bytes[kCookieBytes] = {};
  size_t got = 0;
  return ReadAt(file, offset, bytes, sizeof bytes, &got) && got == sizeof bytes &&
         std::memcmp(bytes, kFooterCookie, kCookieBytes) == 0;
}

enum class FileShape { kUnknown, kNoVhd, kCutShort, kWhole };

// What the footer says about a file: whether it is a VHD at all, and
// whether it ends where a VHD ends.
FileShape ShapeOf(const std::string& file, uint64_t* size) {
  if (!FileSize(file, size)) return FileShape::kUnknown;
  const bool footer_at_end = *size >= kFooterBytes && CookieAt(file, *size - kFooterBytes);
  const bool copy_at_start = CookieAt(file, 0);
  if (footer_at_end && *size % kFooterBytes == 0) return FileShape::kWhole;
  if (copy_at_start) return FileShape::kCutShort;
  // A fixed disk keeps no copy; a short file without any footer is no VHD.
  return footer_at_end ? FileShape::kWhole : FileShape::kNoVhd;
}

// The file that holds a disk named directly or through a ".ktl" link.
std::string FileOf(const std::string& disk) {
  std::string resolved;
  if (HasLinkExtension(disk) && !ResolveLink(disk, &resolved)) return resolved;
  return disk;
}

std::string DetachStep(const std::string& device) {
  return "detach it first with \"ktvhd detach " + device + "\"";
}

// A disk of the chain attached by itself, or held as a parent by another
// disk's attachment.
void ExplainInUse(Failure* failure) {
  const ChainWalk walk = WalkChain(failure->path, kLevelsLooked);
  const LibraryLinesMuted muted;
  for (const std::string& level : walk.levels) {
    if (!IsAttached(level)) continue;
    std::string device;
    const bool device_known = !ReadDevicePath(level, &device);
    const std::string where = device_known ? " as " + device : "";
    failure->cause = (level == failure->path ? "it is attached" + where
                                             : level + ", a disk below it, is attached" + where) +
                     ": " + DetachStep(device_known ? device : level);
    return;
  }
  std::vector<AttachmentEntry> attachments;
  if (ListAllAttachments(&attachments) != 0) return;
  for (const std::string& level : walk.levels) {
    for (const AttachmentEntry& entry : attachments) {
      for (const std::string& parent : entry.parents) {
        if (!SameFile(parent, level)) continue;
        failure->cause = (level == failure->path ? "it" : level + ", a disk below it,") +
                         " is the parent of " + entry.image + ", attached as " + entry.device +
                         ": " + DetachStep(entry.device);
        return;
      }
    }
  }
}

void ExplainLayout(Failure* failure) {
  const std::string file = FileOf(failure->path);
  uint64_t size = 0;
  if (ShapeOf(file, &size) != FileShape::kCutShort) return;
  failure->cause = "the file is truncated: it ends at byte " + std::to_string(size) +
                   " without the footer a VHD file ends with, so data beyond that offset is lost";
  if (FindCommand("check") != nullptr) failure->cause += "; \"ktvhd check\" tells more";
  if (FindCommand("repair") != nullptr) failure->cause += ", \"ktvhd repair\" may mend it";
}

}  // namespace

void ExplainFailure(Failure* failure) {
  if (!failure->cause.empty() || failure->path.empty()) return;
  if (failure->code == errors::kSharingViolation) ExplainInUse(failure);
  for (uint32_t code : kLayoutErrors) {
    if (failure->code == code) ExplainLayout(failure);
  }
}

void ExplainMergeFailure(const std::string& disk, uint32_t depth, Failure* failure) {
  if (failure->code != errors::kInvalidParameter) return;
  const size_t wanted = static_cast<size_t>(depth) + 1;
  const ChainWalk walk = WalkChain(disk, wanted < kLevelsLooked ? wanted : kLevelsLooked);
  if (!walk.complete) return;
  const size_t ancestors = walk.levels.size() - 1;
  if (ancestors == 0) {
    failure->cause = "it is a base disk: it has no parent to merge into";
  } else if (ancestors < depth) {
    failure->cause = "it has only " + std::to_string(ancestors) +
                     (ancestors == 1 ? " ancestor" : " ancestors") +
                     ", so --depth can be at most " + std::to_string(ancestors);
  }
}

void ExplainCompactFailure(const std::string& disk, Failure* failure) {
  if (failure->code != errors::kInvalidType) return;
  // Dynamic and differencing disks can be compacted; the other kind the
  // service knows is the fixed disk.
  const LibraryLinesMuted muted;
  ParentKind kind = ParentKind::kParent;
  std::string parent;
  if (ReadParentPath(disk, &kind, &parent) || kind != ParentKind::kBaseDisk) return;
  failure->cause = "it is a fixed disk, which always takes its full size: it needs no compaction";
}

void ExplainParentFailure(const std::string& disk, const std::string& parent, Failure* failure) {
#ifndef _WIN32
  // The one name the library refuses for a parent here: not UTF-8 text
  // says so in its hint already.
  const std::string parent_file = FileOf(parent);
  if (failure->code == errors::kInvalidName && failure->hint.empty() &&
      parent_file.find('\\') != std::string::npos) {
    failure->cause = parent_file +
                     " holds a backslash, which separates the components of the parent "
                     "locators a child records, so the child would look for another file: "
                     "rename the parent (or its folder) without one";
    return;
  }
#endif
  if (failure->code == errors::kVirtualDiskLimitation) {
    const std::string limit = std::to_string(kMaxChainDisks);
    failure->cause = parent + " and the disks below it already make a chain of " + limit +
                     " disks or more: with " + disk +
                     " over it, the chain would be deeper than the " + limit +
                     " disks the library opens";
    return;
  }
  if (failure->code == errors::kDifferencingChainCycleDetected) {
    failure->cause = parent + " is " + disk + " itself or has it among the disks below it: with " +
                     disk + " over it, the chain would loop";
    return;
  }
  if (failure->code != errors::kChildParentIdMismatch) return;
  uint64_t size = 0;
  if (ShapeOf(FileOf(parent), &size) == FileShape::kNoVhd) {
    failure->cause = parent + " is not a VHD file (it has no VHD footer)";
    return;
  }
  const LibraryLinesMuted muted;
  GUID recorded{};
  GUID actual{};
  std::string recorded_text;
  std::string actual_text;
  if (ReadParentIdentifier(disk, &recorded) || ReadIdentifier(parent, &actual) ||
      !IdentifierToText(recorded, &recorded_text) || !IdentifierToText(actual, &actual_text)) {
    return;
  }
  failure->cause = parent + " has the identifier " + actual_text + ", but the child records " +
                   recorded_text + ": it is not the disk the child was made from";
}

}  // namespace ktvhd_tool
