// Attaching a virtual disk as a Linux block device, and finding, detaching
// and reporting attachments from any process. This is what the virtual disk
// service's attachment calls stand on; it speaks in the platform's error
// numbers.
//
// An attachment is a server program of ours (ktvhd-attachd) presenting the
// disk's contents through FUSE as one regular file in the attachment's state
// directory (attach/state_dir.h), with a loop device bound to that file and
// the disk's partitions added as /dev/loopNpM. It is found by the identity
// (device and inode) of the image file, so any name of the file finds it:
// another path, a link, or the name it has after a rename. Its liveness is
// the server's lock.
//
// Every call has two forms: one that takes the environment to work in
// (environment.h; tests pass a double), and one for the machine itself
// (SystemEnvironment()), which is what a program calls.
//
// For a tool that lists and detaches attachments (as root):
//   ListAttachments(&all)       every live attachment: for each, the image's
//                               identity, and its record (attachment_record.h):
//                               record.image (the path naming the image now),
//                               record.device ("/dev/loopN"), record.read_only,
//                               record.permanent, record.attached_at (seconds
//                               since the epoch; 0 when not recorded)
//   DetachDevice("/dev/loop3")  detaches by the device instead of the image
//   FindAttachment / Detach     the same by the image's identity, which
//                               ImageIdentity(path, ...) gives for a path
//
// "No drive letter" needs nothing here: Linux never mounts a volume of a new
// device by itself, so every attachment is one without drive letters. The
// flag is recorded and reported back (DEPENDENT_DISK_FLAG_NO_DRIVE_LETTER).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "attach/attachment_record.h"
#include "attach/environment.h"
#include "attach/server_protocol.h"
#include "base/unique_fd.h"
#include "win32/types.h"

namespace attach {

struct AttachRequest {
  // Real paths and open descriptors of the disk's levels, the disk's own file
  // first. The server works on duplicates of the descriptors, so the locks
  // held on their open file descriptions last as long as the attachment.
  std::vector<std::string> level_paths;
  std::vector<int> level_fds;
  bool read_only = false;
  bool permanent = false;
  bool no_drive_letter = false;
  Backend backend = Backend::kVhd;
  // The server program to run, checked as OpenServerProgram does
  // (attach/server_launch.h); empty: the one installed with this library.
  std::string server_path;
  // Benchmarks only: FUSE request size and worker threads (0 = defaults).
  unsigned max_request_kib = 0;
  unsigned threads = 0;
  // Tests and benchmarks: true lets the server take the FUSE ring where the
  // kernel offers it (by default it serves through /dev/fuse).
  bool fuse_ring = false;
};

// Holds an attachment without permanent lifetime; destroying it detaches
// (if a volume of the disk is still mounted then, the server finishes the
// detach by itself once it is unmounted).
class AttachmentLease final {
 public:
  AttachmentLease(Environment& env, dev_t dev, ino_t ino, base::UniqueFd lease_write);
  ~AttachmentLease();
  AttachmentLease(const AttachmentLease&) = delete;
  AttachmentLease& operator=(const AttachmentLease&) = delete;

  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // An explicit detach happened: nothing left to end.
  void Release() {
    lease_write_.Reset();
    released_ = true;
  }

 private:
  Environment& env_;
  dev_t dev_;
  ino_t ino_;
  base::UniqueFd lease_write_;
  bool released_ = false;
};

// Attaches the disk. On success *device is "/dev/loopN" and, without
// permanent lifetime, *lease holds the attachment. Errors:
// ERROR_PRIVILEGE_NOT_HELD (not root), ERROR_SHARING_VIOLATION (already
// attached), ERROR_NOT_SUPPORTED (no server program that passes the checks), or whatever the
// server reported.
DWORD Attach(Environment& env, const AttachRequest& request, std::string* device,
             std::unique_ptr<AttachmentLease>* lease);
DWORD Attach(const AttachRequest& request, std::string* device,
             std::unique_ptr<AttachmentLease>* lease);

// The live attachment of the image with identity (dev, ino), its paths named
// as in ListAttachments: ERROR_DEV_NOT_EXIST when there is none.
DWORD FindAttachment(Environment& env, dev_t dev, ino_t ino, AttachmentRecord* record);
DWORD FindAttachment(dev_t dev, ino_t ino, AttachmentRecord* record);

struct Attachment {
  dev_t dev = 0;  // the image file's identity
  ino_t ino = 0;
  AttachmentRecord record;
};

// Every live attachment on the machine, ordered by device number. Paths in
// the records name the files as they are named now (a renamed image by its
// new name; a deleted one keeps the name it was attached under). Without
// root: ERROR_ACCESS_DENIED (the state root is root's alone).
DWORD ListAttachments(Environment& env, std::vector<Attachment>* attachments);
DWORD ListAttachments(std::vector<Attachment>* attachments);

// Detaches. ERROR_NOT_READY when the disk is not attached,
// ERROR_DEVICE_IN_USE (nothing changed) while a volume of it is mounted.
// What a dead server left is cleared too (a success when a device was still
// bound, since the disk was attached until now).
DWORD Detach(Environment& env, dev_t dev, ino_t ino);
DWORD Detach(dev_t dev, ino_t ino);

// Detaches the attachment whose whole-disk device is device ("/dev/loopN",
// or another path of that device node), as Detach does.
// ERROR_VIRTDISK_NOT_VIRTUAL_DISK when it is not one (a partition, a loop
// device bound to some other file, anything else).
DWORD DetachDevice(Environment& env, const std::string& device);
DWORD DetachDevice(const std::string& device);

// The identity of the file at path (stat follows links, so a link gives its
// target's). False when it cannot be found.
bool ImageIdentity(const std::string& path, dev_t* dev, ino_t* ino);

}  // namespace attach
