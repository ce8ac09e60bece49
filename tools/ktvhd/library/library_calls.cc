#include "library/library_calls.h"

#include "cli/error_meanings.h"
#include "host/error_codes.h"
#include "host/host_system.h"
#include "host/last_error.h"
#include "host/wide_text.h"

namespace ktvhd_tool {
namespace {

// A caller buffer must hold at least 261 characters; the extra ones keep a
// terminator in place even after a read that filled the library's window.
constexpr size_t kCallerBufferCharacters = 264;

const char* const kNoCodeHint =
    "the library left no error code; its \"[KT-VHD]\" line on standard error names the "
    "service's code";

Failure MakeFailure(const std::string& action, const std::string& path, const std::string& call,
                    uint32_t code) {
  Failure failure;
  failure.action = action;
  failure.path = path;
  failure.call = call;
  failure.code = code;
  return failure;
}

// Reads the last-error value at once, before anything else can change it.
Failure CallFailed(const std::string& action, const std::string& path, const std::string& call) {
  Failure failure = MakeFailure(action, path, call, LastError());
  if (failure.code == 0) failure.hint = kNoCodeHint;
  return failure;
}

// The library cannot take text that is not Unicode, nor paths longer than
// its buffers; both are refused here with the codes the platform would give.
MaybeFailure ToLibraryText(const std::string& text, const std::string& action,
                           const std::string& path, WideString* wide) {
  if (!Utf8ToWide(text, wide)) {
    Failure failure = MakeFailure(action, path, "", errors::kInvalidName);
    failure.hint = "\"" + text + "\" is not UTF-8 text";
    return failure;
  }
  return CheckPathLength(text, action, path);
}

std::string BufferText(const KTVHD_WCHAR* buffer) { return WideToUtf8(buffer); }

// What the two codes a link read leaves without an error of the file
// system mean for a link.
void ExplainLinkFailure(Failure* failure) {
  if (failure->code == 0)
    failure->hint = "the link is empty, or is a reparse point of another kind";
  if (failure->code == errors::kNotEnoughMemory)
    failure->hint = "the file is too large to be a link";
}

std::string MergeDetail(uint32_t depth) {
  return depth == 1 ? " into its parent"
                    : " into its ancestor " + std::to_string(depth) + " levels down";
}

// As the exports open a disk: a ".ktl" name resolved through its link, and
// any name the link routine cannot resolve handed on as it is.
WideString ServicePath(const WideString& wide_disk) {
  KTVHD_WCHAR buffer[kCallerBufferCharacters] = {};
  if (KTVHD_ReparseLink(wide_disk.c_str(), buffer) == 1) return buffer;
  return wide_disk;
}

MaybeFailure ServiceFailure(const std::string& action, const std::string& disk,
                            const ServiceResult& result) {
  if (result.code == 0) return std::nullopt;
  return MakeFailure(action, disk, result.call, result.code);
}

}  // namespace

MaybeFailure CheckPathLength(const std::string& text, const std::string& action,
                             const std::string& path) {
  WideString wide;
  // Text that is not UTF-8 (which only the engine takes) counts its bytes.
  const size_t characters = Utf8ToWide(text, &wide) ? wide.size() : text.size();
  if (characters <= kMaxPathCharacters) return std::nullopt;
  Failure failure = MakeFailure(action, path, "", errors::kFilenameExcedRange);
  failure.hint = std::to_string(characters) + " characters; at most " +
                 std::to_string(kMaxPathCharacters) + " fit";
  return failure;
}

bool LibraryTakesPath(const std::string& text) {
  WideString wide;
  return Utf8ToWide(text, &wide) && !CheckPathLength(text, "", text);
}

bool HasLinkExtension(const std::string& path) {
  size_t name_start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsPathSeparator(path[i])) name_start = i + 1;
  }
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < name_start) return false;
  const std::string extension = path.substr(dot);
  const std::string link_extension = WideToUtf8(KT_EXT_LNK);
  if (extension.size() != link_extension.size()) return false;
  for (size_t i = 0; i < extension.size(); ++i) {
    char a = extension[i];
    char b = link_extension[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool IdentifierToText(const GUID& id, std::string* text) {
  CStringW converted;
  KTVHD_GUID2CString(&id, converted);
  // The result value of a successful conversion is not settled; the text is.
  if (converted.GetLength() != 36) return false;
  *text = WideToUtf8(converted.GetString());
  return true;
}

bool IdentifierFromText(const std::string& text, GUID* id) {
  WideString wide;
  if (!Utf8ToWide(text, &wide)) return false;
  const CStringW boundary_text(wide.c_str());
  GUID parsed{};
  if (KTVHD_CString2GUID(boundary_text, &parsed) != 1) return false;
  *id = parsed;
  return true;
}

bool RandomIdentifier(GUID* id) {
  GUID random{};
  if (!RandomBytes(&random, sizeof random)) return false;
  // Version 4 (random) in the high nibble of the third group, and the
  // RFC 4122 variant in the top bits of the fourth.
  random.Data3 = static_cast<uint16_t>((random.Data3 & 0x0FFF) | 0x4000);
  random.Data4[0] = static_cast<uint8_t>((random.Data4[0] & 0x3F) | 0x80);
  *id = random;
  return true;
}

MaybeFailure CreateBaseDisk(const std::string& disk, uint32_t size_mb) {
  const std::string action = "create the disk";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (KTVHD_Create(nullptr, wide_disk.c_str(), size_mb) != 1) {
    return CallFailed(action, disk, "KTVHD_Create");
  }
  return std::nullopt;
}

MaybeFailure CreateDifferencingDisk(const std::string& disk, const std::string& parent) {
  const std::string action = "create a differencing disk of " + parent + " at";
  WideString wide_disk;
  WideString wide_parent;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (MaybeFailure failure = ToLibraryText(parent, action, disk, &wide_parent)) return failure;
  if (KTVHD_Create(wide_parent.c_str(), wide_disk.c_str(), 0) != 1) {
    return CallFailed(action, disk, "KTVHD_Create");
  }
  return std::nullopt;
}

MaybeFailure WriteLink(const std::string& link, const std::string& target, bool junction) {
  const std::string action = junction ? "create the junction" : "write the link";
  WideString wide_link;
  WideString wide_target;
  if (MaybeFailure failure = ToLibraryText(link, action, link, &wide_link)) return failure;
  if (MaybeFailure failure = ToLibraryText(target, action, link, &wide_target)) return failure;
  if (MakeLink(wide_link.c_str(), wide_target.c_str(), junction ? 1 : 0) != 1) {
    return CallFailed(action, link, "MakeLink");
  }
  return std::nullopt;
}

MaybeFailure ReadLinkText(const std::string& link, std::string* text) {
  const std::string action = "read the link";
  WideString wide_link;
  if (MaybeFailure failure = ToLibraryText(link, action, link, &wide_link)) return failure;
  KTVHD_WCHAR buffer[kCallerBufferCharacters] = {};
  const uint32_t count = ReadLink(wide_link.c_str(), buffer);
  // A text link's read also reports trouble with a non-zero count: a file of
  // 520 bytes or more comes back as 520 bytes with code 8.
  const uint32_t code = LastError();
  if (count == 0 || code != 0) {
    Failure failure = MakeFailure(action, link, "ReadLink", code);
    ExplainLinkFailure(&failure);
    return failure;
  }
  *text = BufferText(buffer);
  return std::nullopt;
}

MaybeFailure ResolveLink(const std::string& path, std::string* resolved) {
  const std::string action = "resolve the link";
  WideString wide_path;
  if (MaybeFailure failure = ToLibraryText(path, action, path, &wide_path)) return failure;
  KTVHD_WCHAR buffer[kCallerBufferCharacters] = {};
  const bool link_name = HasLinkExtension(path);
  const bool ok = link_name ? KTVHD_ReparseLink(wide_path.c_str(), buffer) == 1
                            : ReparseLink(wide_path.c_str(), buffer) != 0;
  if (!ok) {
    Failure failure =
        MakeFailure(action, path, link_name ? "KTVHD_ReparseLink" : "ReparseLink", LastError());
    ExplainLinkFailure(&failure);
    return failure;
  }
  *resolved = BufferText(buffer);
  return std::nullopt;
}

MaybeFailure ReadIdentifier(const std::string& disk, GUID* id) {
  const std::string action = "read the identifier of";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  GUID read{};
  if (KTVHD_GetGUID(wide_disk.c_str(), &read) != 1) {
    return CallFailed(action, disk, "KTVHD_GetGUID");
  }
  *id = read;
  return std::nullopt;
}

MaybeFailure ReadParentIdentifier(const std::string& disk, GUID* id) {
  const std::string action = "read the parent identifier of";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  GUID read{};
  if (KTVHD_GetParentGUID(wide_disk.c_str(), &read) != 1) {
    return CallFailed(action, disk, "KTVHD_GetParentGUID");
  }
  *id = read;
  return std::nullopt;
}

MaybeFailure WriteIdentifier(const std::string& disk, const GUID& id) {
  const std::string action = "write the identifier of";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (KTVHD_SetGUID(wide_disk.c_str(), &id) != 1) {
    return CallFailed(action, disk, "KTVHD_SetGUID");
  }
  return std::nullopt;
}

MaybeFailure ReadParentPath(const std::string& disk, ParentKind* kind, std::string* parent) {
  const std::string action = "read the parent path of";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  CStringW answer;
  if (KTVHD_GetParentPath(wide_disk.c_str(), answer) == 1) {
    *kind = ParentKind::kParent;
    *parent = WideToUtf8(answer.GetString());
    return std::nullopt;
  }
  // This export sets the last-error value on every path after the open, so
  // these two answers can be told from failures.
  const uint32_t code = LastError();
  if (code == errors::kInvalidType) {
    *kind = ParentKind::kBaseDisk;
    parent->clear();
    return std::nullopt;
  }
  if (code == errors::kNoParentLocation) {
    *kind = ParentKind::kNoLocation;
    parent->clear();
    return std::nullopt;
  }
  return MakeFailure(action, disk, "KTVHD_GetParentPath", code);
}

MaybeFailure WriteParentPath(const std::string& disk, const std::string& parent) {
  const std::string action = "set the parent path of";
  WideString wide_disk;
  WideString wide_parent;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (MaybeFailure failure = ToLibraryText(parent, action, disk, &wide_parent)) return failure;
  const CStringW boundary_parent(wide_parent.c_str());
  if (KTVHD_SetParentPath(wide_disk.c_str(), boundary_parent) != 1) {
    Failure failure = CallFailed(action, disk, "KTVHD_SetParentPath");
    failure.detail = " to " + parent;
    return failure;
  }
  return std::nullopt;
}

bool IsAttached(const std::string& disk) {
  WideString wide_disk;
  if (!Utf8ToWide(disk, &wide_disk) || wide_disk.size() > kMaxPathCharacters) return false;
  return KTVHD_Online(wide_disk.c_str()) == 1;
}

MaybeFailure QueryAttached(const std::string& disk, bool* attached) {
  const std::string action = "open the chain of";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  // KTVHD_Online answers 0 both for a disk that is not attached and for one
  // it cannot open; only the failed open leaves its code.
  ClearLastError();
  *attached = KTVHD_Online(wide_disk.c_str()) == 1;
  const uint32_t code = LastError();
  const bool open_failed =
      code == errors::kFileNotFound || code == errors::kPathNotFound ||
      (code & errors::kVirtualDiskFacilityMask) == errors::kVirtualDiskFacility;
  if (*attached || !open_failed) return std::nullopt;
  return MakeFailure(action, disk, "KTVHD_Online", code);
}

MaybeFailure ReadDevicePath(const std::string& disk, std::string* device) {
  const std::string action = "read the device path of";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  CStringW answer;
  if (KTVHD_GetPhysicalPath(wide_disk.c_str(), answer) != 1) {
    return CallFailed(action, disk, "KTVHD_GetPhysicalPath");
  }
  *device = WideToUtf8(answer.GetString());
  return std::nullopt;
}

MaybeFailure AttachDisk(const std::string& disk, bool read_only, bool no_drive_letter) {
  const std::string action = "attach";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (KTVHD_Attach(wide_disk.c_str(), read_only ? 1 : 0, no_drive_letter ? 1 : 0) != 1) {
    return CallFailed(action, disk, "KTVHD_Attach");
  }
  return std::nullopt;
}

MaybeFailure DetachDisk(const std::string& disk) {
  const std::string action = "detach";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (KTVHD_Detach(wide_disk.c_str()) != 1) return CallFailed(action, disk, "KTVHD_Detach");
  return std::nullopt;
}

MaybeFailure ProbeDevice(const std::string& device, bool is_disk, bool* backed) {
  const std::string action = is_disk ? "examine the disk device" : "examine the volume";
  WideString wide_device;
  if (MaybeFailure failure = ToLibraryText(device, action, device, &wide_device)) return failure;
  if (KTVHD_IsVHDDevice(wide_device.c_str(), is_disk ? 1 : 0) == 1) {
    *backed = true;
    return std::nullopt;
  }
  // A "no" carries the reason: not backed by a virtual disk, or no
  // dependency at all; anything else means there was no answer.
  const uint32_t code = LastError();
  if (code == errors::kNotVirtualDisk || code == 0) {
    *backed = false;
    return std::nullopt;
  }
  return MakeFailure(action, device, "KTVHD_IsVHDDevice", code);
}

MaybeFailure MergeDisk(const std::string& disk, uint32_t depth) {
  const std::string action = "merge";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (KTVHD_Merge(wide_disk.c_str(), depth) != 1) {
    Failure failure = CallFailed(action, disk, "KTVHD_Merge");
    failure.detail = MergeDetail(depth);
    return failure;
  }
  return std::nullopt;
}

MaybeFailure MergeDiskWithProgress(const std::string& disk, uint32_t depth,
                                   const ServiceProgress& progress) {
  const std::string action = "merge";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  MaybeFailure failure =
      ServiceFailure(action, disk, MergeThroughService(ServicePath(wide_disk), depth, progress));
  if (failure) failure->detail = MergeDetail(depth);
  return failure;
}

MaybeFailure CompactDiskWithProgress(const std::string& disk, const ServiceProgress& progress) {
  const std::string action = "compact";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  return ServiceFailure(action, disk, CompactThroughService(ServicePath(wide_disk), progress));
}

MaybeFailure CompactDisk(const std::string& disk) {
  const std::string action = "compact";
  WideString wide_disk;
  if (MaybeFailure failure = ToLibraryText(disk, action, disk, &wide_disk)) return failure;
  if (KTVHD_Compact(wide_disk.c_str()) != 1) return CallFailed(action, disk, "KTVHD_Compact");
  return std::nullopt;
}

}  // namespace ktvhd_tool
