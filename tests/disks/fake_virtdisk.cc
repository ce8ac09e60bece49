#include "fake_virtdisk.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace fakevd {
namespace {

struct State {
  Script script;
  std::vector<ServiceCall> calls;
  std::vector<HANDLE> closed;
  std::set<HANDLE> openDisks;
  std::vector<size_t> allocations;
  uintptr_t nextDisk = 0x7a5a0000;
};

State& TheState() {
  static State* state = new State();  // outlives every static destructor
  return *state;
}

std::u16string Copy(const WCHAR* text) { return text != nullptr ? std::u16string(text) : u""; }

ServiceCall& Record(const char* function, HANDLE handle) {
  ServiceCall call;
  call.function = function;
  call.handle = handle;
  TheState().calls.push_back(call);
  return TheState().calls.back();
}

void RecordPath(ServiceCall& call, PCWSTR path) {
  call.pathGiven = path != nullptr;
  call.path = Copy(path);
}

void RecordStorage(ServiceCall& call, const VIRTUAL_STORAGE_TYPE* storage) {
  if (storage == nullptr) return;
  call.deviceId = storage->DeviceId;
  call.vendor = storage->VendorId;
}

HANDLE IssueDisk() {
  State& state = TheState();
  HANDLE disk = reinterpret_cast<HANDLE>(state.nextDisk);
  state.nextDisk += 0x10;
  state.openDisks.insert(disk);
  return disk;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void Reset() {
  State& state = TheState();
  if (!state.openDisks.empty()) {
    std::fprintf(stderr, "fake virtual disk service: %zu disk handle(s) left open\n",
                 state.openDisks.size());
    std::abort();
  }
  state.script = Script();
  state.calls.clear();
  state.closed.clear();
  state.allocations.clear();
}

Script& Scripted() { return TheState().script; }
const std::vector<ServiceCall>& Calls() { return TheState().calls; }
const std::vector<HANDLE>& ClosedHandles() { return TheState().closed; }
size_t OpenDiskHandles() { return TheState().openDisks.size(); }
const std::vector<size_t>& Allocations() { return TheState().allocations; }

}  // namespace fakevd

using fakevd::IssueDisk;
using fakevd::Record;
using fakevd::RecordPath;
using fakevd::RecordStorage;
using fakevd::TheState;

extern "C" {

const GUID VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

FAKEVD_API DWORD OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE storage, PCWSTR path,
                                 VIRTUAL_DISK_ACCESS_MASK access, OPEN_VIRTUAL_DISK_FLAG flags,
                                 POPEN_VIRTUAL_DISK_PARAMETERS parameters, PHANDLE handle) {
  auto& call = Record("OpenVirtualDisk", nullptr);
  RecordPath(call, path);
  RecordStorage(call, storage);
  call.accessMask = access;
  call.flags = flags;
  call.parametersGiven = parameters != nullptr;
  if (parameters != nullptr) {
    call.version = parameters->Version;
    call.rwDepth = parameters->Version1.RWDepth;
  }
  const DWORD code = TheState().script.openCode;
  if (code == 0) *handle = call.handle = IssueDisk();
  return code;
}

FAKEVD_API DWORD CreateVirtualDisk(PVIRTUAL_STORAGE_TYPE storage, PCWSTR path,
                                   VIRTUAL_DISK_ACCESS_MASK access,
                                   PSECURITY_DESCRIPTOR securityDescriptor,
                                   CREATE_VIRTUAL_DISK_FLAG flags, ULONG providerFlags,
                                   PCREATE_VIRTUAL_DISK_PARAMETERS parameters,
                                   LPOVERLAPPED overlapped, PHANDLE handle) {
  auto& call = Record("CreateVirtualDisk", nullptr);
  RecordPath(call, path);
  RecordStorage(call, storage);
  call.accessMask = access;
  call.securityDescriptorGiven = securityDescriptor != nullptr;
  call.flags = flags;
  call.providerFlags = providerFlags;
  call.overlappedGiven = overlapped != nullptr;
  call.parametersGiven = parameters != nullptr;
  if (parameters != nullptr) {
    call.version = parameters->Version;
    call.uniqueId = parameters->Version1.UniqueId;
    call.maximumSize = parameters->Version1.MaximumSize;
    call.blockSize = parameters->Version1.BlockSizeInBytes;
    call.sectorSize = parameters->Version1.SectorSizeInBytes;
    call.parentGiven = parameters->Version1.ParentPath != nullptr;
    call.parentPath = fakevd::Copy(parameters->Version1.ParentPath);
    call.sourceGiven = parameters->Version1.SourcePath != nullptr;
  }
  const DWORD code = TheState().script.createCode;
  if (code == 0) *handle = call.handle = IssueDisk();
  return code;
}

FAKEVD_API DWORD AttachVirtualDisk(HANDLE disk, PSECURITY_DESCRIPTOR securityDescriptor,
                                   ATTACH_VIRTUAL_DISK_FLAG flags, ULONG providerFlags,
                                   PATTACH_VIRTUAL_DISK_PARAMETERS parameters,
                                   LPOVERLAPPED overlapped) {
  auto& call = Record("AttachVirtualDisk", disk);
  call.securityDescriptorGiven = securityDescriptor != nullptr;
  call.flags = flags;
  call.providerFlags = providerFlags;
  call.overlappedGiven = overlapped != nullptr;
  call.parametersGiven = parameters != nullptr;
  if (parameters != nullptr) call.version = parameters->Version;
  return TheState().script.attachCode;
}

FAKEVD_API DWORD DetachVirtualDisk(HANDLE disk, DETACH_VIRTUAL_DISK_FLAG flags,
                                   ULONG providerFlags) {
  auto& call = Record("DetachVirtualDisk", disk);
  call.flags = flags;
  call.providerFlags = providerFlags;
  return TheState().script.detachCode;
}

FAKEVD_API DWORD MergeVirtualDisk(HANDLE disk, MERGE_VIRTUAL_DISK_FLAG flags,
                                  PMERGE_VIRTUAL_DISK_PARAMETERS parameters,
                                  LPOVERLAPPED overlapped) {
  auto& call = Record("MergeVirtualDisk", disk);
  call.flags = flags;
  call.overlappedGiven = overlapped != nullptr;
  call.parametersGiven = parameters != nullptr;
  if (parameters != nullptr) {
    call.version = parameters->Version;
    call.mergeDepth = parameters->Version1.MergeDepth;
  }
  return TheState().script.mergeCode;
}

FAKEVD_API DWORD CompactVirtualDisk(HANDLE disk, COMPACT_VIRTUAL_DISK_FLAG flags,
                                    PCOMPACT_VIRTUAL_DISK_PARAMETERS parameters,
                                    LPOVERLAPPED overlapped) {
  auto& call = Record("CompactVirtualDisk", disk);
  call.flags = flags;
  call.overlappedGiven = overlapped != nullptr;
  call.parametersGiven = parameters != nullptr;
  if (parameters != nullptr) call.version = parameters->Version;
  return TheState().script.compactCode;
}

FAKEVD_API DWORD GetVirtualDiskPhysicalPath(HANDLE disk, PULONG bytes, PWSTR buffer) {
  auto& call = Record("GetVirtualDiskPhysicalPath", disk);
  call.sizeIn = bytes != nullptr ? *bytes : 0;
  call.bufferGiven = buffer != nullptr;
  const auto& answer = TheState().script.physicalPath;
  return answer ? answer(bytes, buffer) : ERROR_DEV_NOT_EXIST;
}

FAKEVD_API DWORD GetVirtualDiskInformation(HANDLE disk, PULONG size, PGET_VIRTUAL_DISK_INFO info,
                                           PULONG sizeUsed) {
  auto& call = Record("GetVirtualDiskInformation", disk);
  call.sizeIn = size != nullptr ? *size : 0;
  call.bufferGiven = info != nullptr;
  call.sizeUsedGiven = sizeUsed != nullptr;
  if (info != nullptr) call.version = info->Version;
  // A copy: the answer may record further calls, which moves the vector.
  const auto answer = TheState().script.information;
  return answer ? answer(size, info) : ERROR_NOT_SUPPORTED;
}

FAKEVD_API DWORD SetVirtualDiskInformation(HANDLE disk, PSET_VIRTUAL_DISK_INFO info) {
  auto& call = Record("SetVirtualDiskInformation", disk);
  call.bufferGiven = info != nullptr;
  if (info != nullptr) {
    call.version = info->Version;
    if (info->Version == SET_VIRTUAL_DISK_INFO_PARENT_PATH) {
      call.parentGiven = info->ParentFilePath != nullptr;
      call.parentPath = fakevd::Copy(info->ParentFilePath);
    } else if (info->Version == SET_VIRTUAL_DISK_INFO_IDENTIFIER) {
      call.identifier = info->UniqueIdentifier;
    }
  }
  return TheState().script.setInformationCode;
}

FAKEVD_API DWORD GetStorageDependencyInformation(HANDLE object, GET_STORAGE_DEPENDENCY_FLAG flags,
                                                 ULONG size, PSTORAGE_DEPENDENCY_INFO info,
                                                 PULONG sizeUsed) {
  auto& call = Record("GetStorageDependencyInformation", object);
  call.flags = flags;
  call.sizeIn = size;
  call.bufferGiven = info != nullptr;
  call.sizeUsedGiven = sizeUsed != nullptr;
  if (info != nullptr) call.version = info->Version;
  const auto& answer = TheState().script.dependencies;
  return answer ? answer(size, info, sizeUsed) : ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
}

FAKEVD_API BOOL CloseHandle(HANDLE handle) {
  auto& state = TheState();
  state.closed.push_back(handle);
  if (state.openDisks.erase(handle) == 1) return TRUE;
  static const auto next = fakevd::Next<BOOL (*)(HANDLE)>("CloseHandle");
  return next(handle);
}

FAKEVD_API RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
  const RPC_STATUS status = TheState().script.uuidToStringStatus;
  if (status != RPC_S_OK) return status;
  static const auto next = fakevd::Next<RPC_STATUS (*)(const UUID*, RPC_WSTR*)>("UuidToStringW");
  return next(uuid, text);
}

// Sends the text on, then changes the last-error value, as a debugger
// output call of the platform may: the library must not let it through.
FAKEVD_API void OutputDebugStringW(LPCWSTR text) {
  static const auto next = fakevd::Next<void (*)(LPCWSTR)>("OutputDebugStringW");
  next(text);
  SetLastError(fakevd::kLastErrorAfterDebugOutput);
}

// The test copy of the library reaches malloc through here.
FAKEVD_API void* __wrap_malloc(size_t bytes) {
  auto& state = TheState();
  state.allocations.push_back(bytes);
  if (bytes >= state.script.failAllocationsFrom) return nullptr;
  return malloc(bytes);
}

}  // extern "C"
