// Keeping a read-only attachment coherent while its image's layout changes
// under it (a compaction moving blocks while the disk is attached read-only
// for the compaction's own duration).
//
// The virtual contents never change, only where the image file keeps them.
// The server caches the block table, so without this protocol it could read
// a block from the place it has just left. Both sides follow these rules on
// the image file of the disk itself (level 0):
//
// 1. The layout lock is the byte at kLayoutLockOffset of the image file, an
//    OFD lock (fcntl F_OFD_SETLKW / F_OFD_SETLK). It lies far beyond any image
//    content and clear of the share-mode locks (base/lock_offsets.h: bytes
//    100 to 203 and 0x7FFFFFFF00000000 on), which carry the image lock.
//
// 2. The server holds it shared for the whole of each request, from looking
//    up the block table to the last byte sent, each worker thread on an open
//    file description it opened itself for this (locks of one description
//    never conflict with each other, so a shared description would exclude
//    nobody). It never takes layout locks on the descriptions it inherited.
//
// 3. Whoever moves data holds it exclusive around each step that leaves the
//    file consistent again: copying a block's bitmap and data to their new
//    place, then pointing the block table entry at it; and around shortening
//    the file. Between steps every block table entry points at its block's
//    data. Any description but the server's own will do, the attaching
//    handle's included (the server inherited that one, but takes no layout
//    locks on it): LayoutLockGuard guard(image.descriptor()).
//
// 4. Changes are noticed through inotify (IN_MODIFY on the image file): the
//    server drains its queue after taking the shared lock, and if anything
//    was written since its last look it re-reads the footer, header and
//    block table before serving. Writes queue their event before write()
//    returns, so every step completed under the exclusive lock is seen by
//    the first request that follows it. Movers therefore write with
//    write()/pwrite()/ftruncate() (which is what the engine's file interface
//    does), never through a shared mapping, which raises no event.
//
// Read-write attachments take no part: a compaction, merge or metadata change
// needs the image for writing, which the attachment's exclusive image lock
// refuses.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace ktattach {

constexpr int64_t kLayoutLockOffset = 0x7FFFFFFD00000000LL;

// Sets (type F_RDLCK or F_WRLCK, waiting) or releases (F_UNLCK) the layout
// lock on fd's open file description. 0 or errno.
inline int SetLayoutLock(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLayoutLockOffset;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Holds the layout lock exclusively for one step of a layout change (rule 3);
// fd must be an open file description of the mover's own.
class LayoutLockGuard {
 public:
  explicit LayoutLockGuard(int fd) : fd_(fd), error_(SetLayoutLock(fd, F_WRLCK)) {}
  ~LayoutLockGuard() {
    if (error_ == 0) SetLayoutLock(fd_, F_UNLCK);
  }
  LayoutLockGuard(const LayoutLockGuard&) = delete;
  LayoutLockGuard& operator=(const LayoutLockGuard&) = delete;

  // 0 when the lock is held.
  int error() const { return error_; }

 private:
  int fd_;
  int error_;
};

}  // namespace ktattach
