// Every attachment on the machine, and detaching one by its device: what the
// library's exports cannot answer (they start from an image path), asked of
// the system's attachment records directly. Linux only for now; elsewhere
// they answer ERROR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/holders.h"

namespace ktvhd_tool {

struct AttachmentEntry {
  std::string device;                // "/dev/loop3"
  std::string image;                 // the path naming the disk's file now
  std::vector<std::string> parents;  // its open ancestors, nearest first
  bool read_only = false;
  bool permanent = false;
  int64_t attached_at = 0;  // seconds since the epoch; 0: unknown
  // The merge its server runs, or ran last (host/holders.h).
  bool has_merge = false;
  HeldMerge merge;
};

// 0, or the platform's error number (5 without root on Linux).
uint32_t ListAllAttachments(std::vector<AttachmentEntry>* attachments);

// Whether the disk whose file has this identity (the engine's, on Linux its
// device and inode) is attached, and as which device, read from the same
// record the virtual disk service reads to answer it. 0 with *attached
// set; ERROR_NOT_SUPPORTED where the records are not read here, and the
// library must be asked.
uint32_t FindAttachedDisk(uint64_t file_device, uint64_t file_inode, bool* attached,
                          std::string* device);

// Whether path names a device node that an attachment could be (a block
// device), rather than an image file.
bool IsDevicePath(const std::string& path);

// Detaches the attachment whose device is device. 0, or the platform's
// error number (0xC03A0015 when it is no attached disk's device).
uint32_t DetachDevice(const std::string& device);

// Whether two paths name the same file (the same device and inode).
bool SameFile(const std::string& first, const std::string& second);

}  // namespace ktvhd_tool
