#include "parent_resolution.h"

#include <algorithm>

#include "engine_access.h"
#include "footer_codec.h"
#include "parent_switch.h"
#include "path_text.h"
#include "utf16.h"
#include "vhd/chain.h"

namespace vhd {

namespace {

void AddCandidate(const std::string& path, std::vector<std::string>* paths) {
  if (path.empty()) return;
  if (std::find(paths->begin(), paths->end(), path) == paths->end()) paths->push_back(path);
}

// How telling a failed candidate is; the highest rank is reported.
int Rank(Status s) {
  switch (s) {
    case kSharingViolation:
      return 6;
    case kChildParentSizeMismatch:
      return 5;
    case kChildParentIdMismatch:
      return 4;
    case kDifferencingChainErrorInParent:
      return 3;
    case kParentVhdAccessDenied:
      return 2;
    default:
      return 1;
  }
}

bool IsMissing(Status s) {
  return s == kFileNotFound || s == kPathNotFound || s == kDirectory || s == kInvalidName ||
         s == kFilenameExcedRange;
}

}  // namespace

Status ParentCandidatePaths(Image& child, std::vector<std::string>* paths) {
  paths->clear();
  if (!child.differencing()) return kInvalidType;
  std::string folder = FolderOf(child.path());
  for (uint32_t code : {kLocatorWindowsRelative, kLocatorWindowsAbsolute}) {
    for (size_t i = 0; i < kParentLocatorCount; ++i) {
      if (child.header().parent_locators[i].platform_code != code) continue;
      std::u16string text;
      std::string utf8;
      if (child.ReadLocatorText(i, &text) != kOk || !Utf16ToUtf8(text, &utf8)) continue;
      AddCandidate(LocatorTextToPath(folder, utf8), paths);
    }
  }
  std::string name;
  if (Utf16ToUtf8(child.header().parent_unicode_name, &name)) {
    size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (!name.empty() && name != "." && name != "..") AddCandidate(JoinPath(folder, name), paths);
  }
  return kOk;
}

Status CheckParentCandidate(const Image& child, const Image& candidate) {
  if (candidate.unique_id() != child.header().parent_unique_id) {
    return kChildParentIdMismatch;
  }
  if (candidate.virtual_size() != child.virtual_size()) return kChildParentSizeMismatch;
  return kOk;
}

Status ResolveParent(FileSystem& fs, Image& child, FileAccess access, LockMode lock,
                     const std::vector<std::unique_ptr<Image>>& opened,
                     std::unique_ptr<Image>* parent) {
  std::vector<std::string> candidates;
  KTVHD_RETURN_IF_ERROR(ParentCandidatePaths(child, &candidates));
  Status best = kParentVhdNotFound;
  auto note = [&best](Status s) {
    if (Rank(s) > Rank(best)) best = s;
  };
  for (const std::string& candidate : candidates) {
    std::unique_ptr<File> file;
    Status s = fs.Open(candidate, access, &file);
    if (IsMissing(s)) continue;
    if (s != kOk) {
      // A FIFO or device where the parent should be is a parent that
      // cannot be opened as a disk, like a file that holds no VHD.
      note(s == kAccessDenied     ? kParentVhdAccessDenied
           : s == kNotVirtualDisk ? kDifferencingChainErrorInParent
                                  : s);
      continue;
    }
    FileIdentity identity;
    KTVHD_RETURN_IF_ERROR(file->GetIdentity(&identity));
    for (const auto& level : opened) {
      if (level->identity() == identity) return kDifferencingChainCycleDetected;
    }
    if (lock != LockMode::kNone) {
      s = file->SetLock(lock);
      if (s != kOk) {
        note(s);
        continue;
      }
    }
    std::string real;
    if (fs.RealPath(candidate, &real) != kOk) continue;
    std::unique_ptr<Image> image;
    s = ParentSwitch::LoadImage(fs, std::move(file), real, access == FileAccess::kReadWrite,
                                &image);
    if (s != kOk) {
      note(kDifferencingChainErrorInParent);
      continue;
    }
    s = CheckParentCandidate(child, *image);
    if (s != kOk) {
      note(s);
      continue;
    }
    *parent = std::move(image);
    return kOk;
  }
  return best;
}

Status MakeParentLink(Image& parent, const std::string& child_real_folder, ParentLink* link) {
  link->parent_unique_id = parent.unique_id();
  int64_t mtime = 0;
  KTVHD_RETURN_IF_ERROR(EngineAccess::FileOf(parent).GetModificationTime(&mtime));
  // The parent file's modification time, as blktap, VirtualBox and
  // DiscUtils record it (readers here do not check it).
  int64_t since_2000 = mtime - kVhdEpochUnixSeconds;
  link->parent_timestamp = since_2000 < 0              ? 0
                           : since_2000 > 0xFFFFFFFFll ? 0xFFFFFFFFu
                                                       : static_cast<uint32_t>(since_2000);
  // The Parent Unicode Name holds the file name only (readers look for it
  // beside the child, taking the last component of whatever is there).
  const std::string& target = parent.path();
  if (!LocatorsCanName(target)) return kInvalidName;
  if (!Utf8ToUtf16(NameOf(target), &link->parent_unicode_name) ||
      !Utf8ToUtf16(RelativeLocatorPath(child_real_folder, target), &link->relative_locator) ||
      !Utf8ToUtf16(AbsoluteLocatorPath(target), &link->absolute_locator)) {
    return kInvalidName;
  }
  if (link->parent_unicode_name.size() > kParentNameUnits) return kFilenameExcedRange;
  return kOk;
}

}  // namespace vhd
