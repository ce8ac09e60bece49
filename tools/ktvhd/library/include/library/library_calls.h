// Every library call the tool makes, each wrapped so that a failure comes
// back as a Failure naming the action, the path, the export and the
// last-error value. Paths and texts are UTF-8 here and wide text at the
// boundary.
#pragma once

#include <cstdint>
#include <string>

#include "cli/failure.h"
#include "host/service_operations.h"
#include "ktvhd.h"

namespace ktvhd_tool {

// The library takes paths of at most 259 characters.
constexpr size_t kMaxPathCharacters = 259;

// The library's limit on a path's length (kMaxPathCharacters), checked
// for the commands that reach the engine without it too, so that every
// command takes paths of the same lengths. A failure to action path.
MaybeFailure CheckPathLength(const std::string& text, const std::string& action,
                             const std::string& path);

// Whether the library takes text as a path: UTF-8, of at most
// kMaxPathCharacters characters (what every call here checks first).
bool LibraryTakesPath(const std::string& text);

// Whether path carries the link extension the library follows (KT_EXT_LNK),
// in any letter case, on its last component.
bool HasLinkExtension(const std::string& path);

// The 36-character text; false when the library cannot convert it.
bool IdentifierToText(const GUID& id, std::string* text);
// False for text the library does not accept as an identifier.
bool IdentifierFromText(const std::string& text, GUID* id);
// A random (version 4) identifier; false when no random bytes are available.
bool RandomIdentifier(GUID* id);

MaybeFailure CreateBaseDisk(const std::string& disk, uint32_t size_mb);
MaybeFailure CreateDifferencingDisk(const std::string& disk, const std::string& parent);

MaybeFailure WriteLink(const std::string& link, const std::string& target, bool junction);
MaybeFailure ReadLinkText(const std::string& link, std::string* text);
// As disk operations resolve: KTVHD_ReparseLink for a ".ktl" name,
// ReparseLink for any other.
MaybeFailure ResolveLink(const std::string& path, std::string* resolved);

MaybeFailure ReadIdentifier(const std::string& disk, GUID* id);
MaybeFailure ReadParentIdentifier(const std::string& disk, GUID* id);
MaybeFailure WriteIdentifier(const std::string& disk, const GUID& id);

enum class ParentKind { kParent, kBaseDisk, kNoLocation };
MaybeFailure ReadParentPath(const std::string& disk, ParentKind* kind, std::string* parent);
MaybeFailure WriteParentPath(const std::string& disk, const std::string& parent);

// One disk's answers to ReadParentPath and, when it was asked,
// ReadParentIdentifier, kept so that they are asked once.
struct DiskParentAnswers {
  MaybeFailure parent_path_failure;
  ParentKind kind = ParentKind::kBaseDisk;
  std::string parent;
  bool parent_identifier_read = false;
  MaybeFailure parent_identifier_failure;
  GUID parent_identifier{};
};

bool IsAttached(const std::string& disk);
// As IsAttached, but a chain the library cannot open (its open fails with a
// code of the virtual disk service, or the file is missing) is a failure.
MaybeFailure QueryAttached(const std::string& disk, bool* attached);
MaybeFailure ReadDevicePath(const std::string& disk, std::string* device);
MaybeFailure AttachDisk(const std::string& disk, bool read_only, bool no_drive_letter);
MaybeFailure DetachDisk(const std::string& disk);
MaybeFailure ProbeDevice(const std::string& device, bool is_disk, bool* backed);

MaybeFailure MergeDisk(const std::string& disk, uint32_t depth);
MaybeFailure CompactDisk(const std::string& disk);

// The same work with its progress: through the virtual disk service's
// asynchronous form (service_operations.h), which the exports do not
// offer. The disk's name is resolved as the exports resolve it (a ".ktl"
// name through its link, an unresolvable one taken as it is); a failure
// names the service call.
MaybeFailure MergeDiskWithProgress(const std::string& disk, uint32_t depth,
                                   const ServiceProgress& progress);
MaybeFailure CompactDiskWithProgress(const std::string& disk, const ServiceProgress& progress);

}  // namespace ktvhd_tool
