// The record an attachment leaves in its state directory once its device is
// ready: what any later process needs to find, report and tear it down.
//
// Text, one "key=value" line each; values are percent-escaped so that any
// path survives:
//   device=/dev/loop3
//   image=/srv/vm/child.vhd        the real path of the disk's own file
//   level=/srv/vm/base.vhd         each open ancestor, nearest first
//   read_only=0  permanent=1  no_drive_letter=0
//   server_pid=4242                liveness is the lock, never this number; it
//                                  serves diagnostics and finding the server's
//                                  descriptors (attach_client.h)
//   attached_at=1766512345         when the device became ready, seconds since
//                                  the epoch (0: not recorded)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace attach {

struct AttachmentRecord {
  std::string device;
  std::string image;
  std::vector<std::string> ancestors;
  bool read_only = false;
  bool permanent = false;
  bool no_drive_letter = false;
  pid_t server_pid = 0;
  int64_t attached_at = 0;
};

std::string FormatAttachmentRecord(const AttachmentRecord& record);
bool ParseAttachmentRecord(const std::string& text, AttachmentRecord* record);

// Writes the record so that a reader sees either none or all of it.
bool WriteAttachmentRecord(const std::string& path, const AttachmentRecord& record);
bool ReadAttachmentRecord(const std::string& path, AttachmentRecord* record);

}  // namespace attach
