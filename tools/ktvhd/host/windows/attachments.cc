#include <windows.h>

#include "host/attachments.h"

namespace ktvhd_tool {

// The virtual disk service answers for one image at a time only.
uint32_t ListAllAttachments(std::vector<AttachmentEntry>* attachments) {
  attachments->clear();
  return ERROR_NOT_SUPPORTED;
}

uint32_t FindAttachedDisk(uint64_t, uint64_t, bool* attached, std::string* device) {
  *attached = false;
  device->clear();
  return ERROR_NOT_SUPPORTED;
}

bool IsDevicePath(const std::string& path) { return path.rfind("\\\\.\\", 0) == 0; }

uint32_t DetachDevice(const std::string&) { return ERROR_NOT_SUPPORTED; }

bool SameFile(const std::string& first, const std::string& second) { return first == second; }

}  // namespace ktvhd_tool
