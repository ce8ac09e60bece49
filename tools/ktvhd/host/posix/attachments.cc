#include <sys/stat.h>

#include "attach/attach_client.h"
#include "held_chain.h"
#include "host/attachments.h"

namespace ktvhd_tool {

uint32_t ListAllAttachments(std::vector<AttachmentEntry>* attachments) {
  attachments->clear();
  std::vector<attach::Attachment> found;
  const DWORD code = attach::ListAttachments(&found);
  if (code != 0) return code;
  for (const attach::Attachment& attachment : found) {
    AttachmentEntry entry;
    entry.device = attachment.record.device;
    entry.image = attachment.record.image;
    entry.parents = attachment.record.ancestors;
    entry.read_only = attachment.record.read_only;
    entry.permanent = attachment.record.permanent;
    entry.attached_at = attachment.record.attached_at;
    // Its server knows its chain as it stands now (after a merge the
    // record's ancestors are out of date) and what it merges.
    HeldChain chain;
    if (AskAttachmentServer(attachment.dev, attachment.ino, &chain)) {
      entry.parents.assign(chain.levels.begin() + (chain.levels.empty() ? 0 : 1),
                           chain.levels.end());
      entry.has_merge = chain.has_merge;
      entry.merge = chain.merge;
    }
    attachments->push_back(entry);
  }
  return 0;
}

uint32_t FindAttachedDisk(uint64_t file_device, uint64_t file_inode, bool* attached,
                          std::string* device) {
  // As the service answers KTVHD_Online and KTVHD_GetPhysicalPath: a record
  // that cannot be read (none, or no right to read it) is no attachment.
  attach::AttachmentRecord record;
  *attached = attach::FindAttachment(static_cast<dev_t>(file_device),
                                     static_cast<ino_t>(file_inode), &record) == 0;
  *device = *attached ? record.device : std::string();
  return 0;
}

bool IsDevicePath(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

uint32_t DetachDevice(const std::string& device) { return attach::DetachDevice(device); }

bool SameFile(const std::string& first, const std::string& second) {
  struct stat a;
  struct stat b;
  return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace ktvhd_tool
