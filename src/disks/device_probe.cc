// KTVHD_IsVHDDevice: whether a volume or disk device is backed by a virtual
// disk, from the service's storage-dependency answer.
#include "ktvhd.h"
#include "disks/owned.h"

namespace {

// One version-2 dependency entry and the record's header. Whether more
// entries exist does not matter: the answer is yes as soon as there is one.
constexpr ULONG kDependencyRecordBytes = 72;
static_assert(sizeof(STORAGE_DEPENDENCY_INFO) == kDependencyRecordBytes,
              "the probe record holds exactly one version-2 entry");

}  // namespace

int32_t KTVHD_IsVHDDevice(const KTVHD_WCHAR* path, int32_t isDisk) {
  // Backup semantics lets the same open reach a volume's root directory.
  ktvhd::ScopedHandle device(
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device.valid()) return 0;

  DWORD flags = GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES;
  if (isDisk != 0) flags |= GET_STORAGE_DEPENDENCY_FLAG_DISK_HANDLE;
  STORAGE_DEPENDENCY_INFO dependencies = {};
  dependencies.Version = STORAGE_DEPENDENCY_INFO_VERSION_2;
  ULONG bytesUsed = 0;
  const DWORD code =
      GetStorageDependencyInformation(device.get(), static_cast<GET_STORAGE_DEPENDENCY_FLAG>(flags),
                                      kDependencyRecordBytes, &dependencies, &bytesUsed);
  device.Close();

  // "Buffer too small" means more entries than the one that fits, so at
  // least one. Every other failure, 0xC03A0015 (not a virtual disk) among
  // them, is no evidence of a virtual disk and answers no, with its code.
  const bool hasDependency = code == ERROR_INSUFFICIENT_BUFFER ||
                             (code == ERROR_SUCCESS && dependencies.NumberEntries >= 1);
  SetLastError(code);
  return hasDependency ? 1 : 0;
}
