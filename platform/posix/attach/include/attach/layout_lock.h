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
// 2. The layout counters are a page shared between the server and every
//    mover: the file "layout" in the attachment's state directory
//    (state_dir.h), which the server creates before it serves anything.
//    Three counters: changes begun, changes ended, requests in flight.
//
// 3. Whoever moves data does each step that leaves the file consistent again
//    (copying a block's bitmap and data to their new place, then pointing
//    the block table entry at it; shortening the file) like this:
//      a. take the layout lock exclusive, on any description but the
//         server's own (the attaching handle's will do: the server
//         inherited that one, but takes no layout locks on it);
//      b. if the counters exist: raise "begun", then wait until no request
//         is in flight;
//      c. make the step;
//      d. raise "ended" (if the counters exist), then release the lock.
//    Opening the counters after (a) matters: a server that starts later
//    serves its first request under the shared lock, so after the step.
//    Between steps every block table entry points at its block's data.
//    LayoutChange (below) does all of this.
//
// 4. The server serves a request without any system call when nothing
//    changed: it raises "in flight", and if "begun" is still the value it
//    last saw with begun == ended (and its block table loaded as of then),
//    serves, then lowers "in flight". The raise comes before the look and
//    the mover's raise of "begun" before its look at "in flight" (both
//    sequentially consistent), so either the mover waits for the request or
//    the request sees the change. Otherwise it lowers "in flight" again and
//    serves under the layout lock held shared, each worker thread on an open
//    file description it opened itself for this (locks of one description
//    never conflict with each other); there it re-reads the footer, header
//    and block table if "ended" moved since it last loaded them.
//
// Read-write attachments take no part: a compaction, merge or metadata change
// needs the image for writing, which the attachment's exclusive image lock
// refuses.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace attach {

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

// The shared page of rule 2, as it lies in the file.
struct LayoutCounters {
  std::atomic<uint64_t> changes_begun;
  std::atomic<uint64_t> changes_ended;
  std::atomic<uint64_t> requests_in_flight;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the counters are shared between processes");

// The counters file mapped; unmapped and closed with the object.
class LayoutCountersMap {
 public:
  // The server's: a new file at path (any old one is replaced), zeroed.
  static int Create(const std::string& path, std::unique_ptr<LayoutCountersMap>* map);
  // A mover's: the file at path if there is one (ENOENT when not).
  static int OpenExisting(const std::string& path, std::unique_ptr<LayoutCountersMap>* map);
  ~LayoutCountersMap();
  LayoutCountersMap(const LayoutCountersMap&) = delete;
  LayoutCountersMap& operator=(const LayoutCountersMap&) = delete;

  LayoutCounters* counters() const { return counters_; }

 private:
  LayoutCountersMap(int fd, LayoutCounters* counters) : fd_(fd), counters_(counters) {}
  int fd_;
  LayoutCounters* counters_;
};

// One step of a layout change (rule 3) on fd, an open file description of
// the mover's own.
class LayoutChange {
 public:
  LayoutChange() = default;
  ~LayoutChange() { End(); }
  LayoutChange(const LayoutChange&) = delete;
  LayoutChange& operator=(const LayoutChange&) = delete;

  // (a) and (b); 0 or errno. On 0, End must follow (the destructor calls it).
  int Begin(int fd);
  // (d).
  void End();

 private:
  int fd_ = -1;
  std::unique_ptr<LayoutCountersMap> counters_;
};

// LayoutChange for a scope: LayoutLockGuard guard(image.descriptor()).
class LayoutLockGuard {
 public:
  explicit LayoutLockGuard(int fd) : error_(change_.Begin(fd)) {}
  LayoutLockGuard(const LayoutLockGuard&) = delete;
  LayoutLockGuard& operator=(const LayoutLockGuard&) = delete;

  // 0 when the lock is held.
  int error() const { return error_; }

 private:
  LayoutChange change_;
  int error_;
};

}  // namespace attach
