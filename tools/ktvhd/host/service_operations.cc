// Besides last_error.cc, the one file of the tool that sees the platform's
// API surface: the service's records, events and OVERLAPPED.
#include "host/service_operations.h"

#include <ktvhd_platform.h>

namespace ktvhd_tool {
namespace {

// How often the progress is asked for while the operation runs.
constexpr DWORD kPollMilliseconds = 100;

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE* receive() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};

ServiceResult Failed(const char* call, DWORD code) {
  ServiceResult result;
  result.call = call;
  result.code = static_cast<uint32_t>(code);
  return result;
}

DWORD OpenDisk(const WideString& path, DWORD mask, ULONG rw_depth, OwnedHandle* disk) {
  VIRTUAL_STORAGE_TYPE storage = {};
  storage.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
  storage.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  OPEN_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.RWDepth = rw_depth;
  return OpenVirtualDisk(&storage, reinterpret_cast<PCWSTR>(path.c_str()),
                         static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask), OPEN_VIRTUAL_DISK_FLAG_NONE,
                         &parameters, disk->receive());
}

// Starts the operation with an OVERLAPPED naming an event and follows it to
// its end; a service that answers at once is answered as well.
template <typename Start>
ServiceResult RunAsynchronously(HANDLE disk, const char* call, Start start,
                                const ServiceProgress& progress) {
  OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return Failed("CreateEventW", GetLastError());
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  const DWORD started = start(&overlapped);
  if (started == ERROR_SUCCESS) return ServiceResult{};
  if (started != ERROR_IO_PENDING) return Failed(call, started);
  // The service writes into overlapped until the event is set: no return
  // before that.
  for (;;) {
    const DWORD waited = WaitForSingleObject(event.get(), kPollMilliseconds);
    if (waited == WAIT_FAILED) {
      // Nothing else can tell the end; wait for the result itself.
      break;
    }
    // Once it has ended, the values are kept only by some services; a
    // pair that makes no sense is left out.
    VIRTUAL_DISK_PROGRESS now = {};
    if (GetVirtualDiskOperationProgress(disk, &overlapped, &now) == ERROR_SUCCESS &&
        now.CompletionValue != 0 && now.CurrentValue <= now.CompletionValue) {
      progress(now.CurrentValue, now.CompletionValue);
    }
    if (waited == WAIT_OBJECT_0) break;
  }
  DWORD bytes = 0;
  if (!GetOverlappedResult(disk, &overlapped, &bytes, TRUE)) return Failed(call, GetLastError());
  return ServiceResult{};
}

}  // namespace

ServiceResult MergeThroughService(const WideString& path, uint32_t depth,
                                  const ServiceProgress& progress) {
  OwnedHandle disk;
  if (DWORD code = OpenDisk(path, VIRTUAL_DISK_ACCESS_METAOPS, depth + 1, &disk)) {
    return Failed("OpenVirtualDisk", code);
  }
  MERGE_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = MERGE_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.MergeDepth = depth;
  return RunAsynchronously(
      disk.get(), "MergeVirtualDisk",
      [&](LPOVERLAPPED overlapped) {
        return MergeVirtualDisk(disk.get(), MERGE_VIRTUAL_DISK_FLAG_NONE, &parameters, overlapped);
      },
      progress);
}

ServiceResult CompactThroughService(const WideString& path, const ServiceProgress& progress) {
  OwnedHandle disk;
  if (DWORD code =
          OpenDisk(path, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_ATTACH_RO, 1, &disk)) {
    return Failed("OpenVirtualDisk", code);
  }
  // Attached read-only for the compaction only, as KTVHD_Compact does: the
  // attachment ends with the handle.
  ATTACH_VIRTUAL_DISK_PARAMETERS attach = {};
  attach.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  AttachVirtualDisk(disk.get(), nullptr,
                    static_cast<ATTACH_VIRTUAL_DISK_FLAG>(ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY |
                                                          ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER),
                    0, &attach, nullptr);
  COMPACT_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  return RunAsynchronously(
      disk.get(), "CompactVirtualDisk",
      [&](LPOVERLAPPED overlapped) {
        return CompactVirtualDisk(disk.get(), COMPACT_VIRTUAL_DISK_FLAG_NONE, &parameters,
                                  overlapped);
      },
      progress);
}

}  // namespace ktvhd_tool
