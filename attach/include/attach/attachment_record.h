// The record an attachment leaves in its state directory once its device is
// ready: what any later process needs to find, report and tear it down.
//
// Text, one "key=value" line each; values are percent-escaped so that any
// path survives:
//   device=/dev/loop3
//   image=/srv/vm/child.vhd        the real path of the disk's own file
//   level=/srv/vm/base.vhd         each open ancestor, nearest first
//   read_only=0  permanent=1  no_drive_letter=0
//   server_pid=4242                for diagnostics only; liveness is the lock
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ktattach {

struct AttachmentRecord {
  std::string device;
  std::string image;
  std::vector<std::string> ancestors;
  bool read_only = false;
  bool permanent = false;
  bool no_drive_letter = false;
  pid_t server_pid = 0;
};

std::string FormatAttachmentRecord(const AttachmentRecord& record);
bool ParseAttachmentRecord(const std::string& text, AttachmentRecord* record);

// Writes the record so that a reader sees either none or all of it.
bool WriteAttachmentRecord(const std::string& path, const AttachmentRecord& record);
bool ReadAttachmentRecord(const std::string& path, AttachmentRecord* record);

}  // namespace ktattach
