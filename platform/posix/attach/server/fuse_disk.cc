#include "fuse_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "fuse_ring.h"
#include "server_log.h"

namespace attach {

namespace {

// Attributes never change behind the kernel's back (the size is fixed), so
// it may cache them for as long as it likes.
constexpr uint64_t kAttrTimeoutSeconds = 86400;
// The protocol this server speaks: the first with the ring. The structures
// of the requests it serves have not changed size since 7.23.
constexpr uint32_t kMinorVersion = 42;

struct timespec Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// A buffer for each thread: a /dev/fuse worker's request and reply bodies.
char* ThreadBuffer(std::vector<char>* buffer, size_t size) {
  if (buffer->size() < size) buffer->resize(size);
  return buffer->data();
}

// A worker's pipe for spliced read replies, big enough for the header's
// page and a whole request; not there when the pipe cannot grow that far.
class SplicePipe {
 public:
  bool Ready(size_t capacity) {
    if (fds_[0] >= 0) return true;
    if (failed_) return false;
    if (pipe2(fds_, O_CLOEXEC) != 0 || fcntl(fds_[1], F_SETPIPE_SZ, capacity) < 0) {
      Close();
      failed_ = true;
      return false;
    }
    return true;
  }
  // After a failure part of a reply may still sit in the pipe.
  void Close() {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  ~SplicePipe() { Close(); }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  bool failed_ = false;
};

}  // namespace

FuseDisk::FuseDisk(DiskBackend* backend, LayoutWatch* watch, Settings settings)
    : backend_(backend),
      watch_(watch),
      settings_(std::move(settings)),
      size_(backend->Size()),
      started_(Now()) {}

FuseDisk::~FuseDisk() { Stop(); }

int FuseDisk::Mount(const std::string& mountpoint) {
  fuse_ = base::UniqueFd(open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fuse_.valid()) return errno;
  // The server runs as root: it mounts for itself. Without allow_other
  // only root may use the file, which is what the loop device needs; the
  // device node then governs access, as for a physical drive. max_read caps
  // the kernel's reads at the request size, as max_write does for writes.
  const std::string options = "fd=" + std::to_string(fuse_.get()) +
                              ",rootmode=100000" +  // octal S_IFREG: the root is a regular file
                              ",user_id=" + std::to_string(geteuid()) +
                              ",group_id=" + std::to_string(getegid()) +
                              ",max_read=" + std::to_string(settings_.max_request);
  unsigned long flags = MS_NOSUID | MS_NODEV;
  if (settings_.read_only) flags |= MS_RDONLY;
  if (mount(settings_.fsname.c_str(), mountpoint.c_str(), "fuse.ktvhd", flags, options.c_str()) !=
      0) {
    const int err = errno;
    fuse_.Reset();
    return err;
  }
  mountpoint_ = mountpoint;
  mounted_ = true;
  return 0;
}

void FuseDisk::Start(std::function<void()> finished) {
  // Workers on descriptors of their own (cloned from the connection's), so
  // that their reads and replies do not share one file's position lock.
  // Each also has a non-blocking one to look for requests on before it
  // sleeps (poll_us).
  auto clone = [this](int flags) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | flags);
    uint32_t master = static_cast<uint32_t>(fuse_.get());
    if (fd >= 0 && ioctl(fd, FUSE_DEV_IOC_CLONE, &master) != 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  };
  std::vector<int> fds, looking;
  for (unsigned i = 0; i < settings_.threads; ++i) {
    int fd = i > 0 ? clone(0) : -1;
    fds.push_back(fd >= 0 ? fd : fuse_.get());
    looking.push_back(settings_.poll_us > 0 ? clone(O_NONBLOCK) : -1);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    workers_.emplace_back([this, fd = fds[i], look = looking[i]] { Worker(fd, look); });
  }
  supervisor_ = std::thread([this, fds, looking, finished] {
    for (std::thread& worker : workers_) worker.join();
    for (int fd : fds) {
      if (fd != fuse_.get()) close(fd);
    }
    for (int fd : looking) {
      if (fd >= 0) close(fd);
    }
    // The connection is gone: the ring's entries have ended or end now.
    if (ring_) ring_->Stop();
    finished();
  });
}

void FuseDisk::Stop() {
  if (mounted_) {
    umount2(mountpoint_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  if (supervisor_.joinable()) supervisor_.join();
  ring_.reset();
  fuse_.Reset();
}

void FuseDisk::Worker(int fd, int looking) {
  // The kernel refuses reads into less than room for a whole write.
  std::vector<char> request_buffer, reply_buffer;
  const size_t room = std::max<size_t>(FUSE_MIN_READ_BUFFER, settings_.max_request + 4096);
  char* request = ThreadBuffer(&request_buffer, room);
  char* reply = ThreadBuffer(&reply_buffer, std::max<size_t>(settings_.max_request, 4096));
  for (;;) {
    // One worker at a time first looks for the next request on its
    // non-blocking descriptor for a while, and sleeps in read only when
    // none came: at depth 1 the next request then finds it awake.
    int from = fd;
    ssize_t n = -1;
    if (looking >= 0 && !polling_.exchange(true, std::memory_order_acquire)) {
      struct timespec start, now;
      clock_gettime(CLOCK_MONOTONIC, &start);
      for (;;) {
        n = read(looking, request, room);
        if (n >= 0 || errno != EAGAIN) break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited_us =
            (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
        if (waited_us >= static_cast<long>(settings_.poll_us)) break;
      }
      polling_.store(false, std::memory_order_release);
      if (n >= 0) from = looking;
    }
    if (n < 0) n = read(fd, request, room);
    if (n < 0) {
      // ENOENT: the request was interrupted before it could be read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      // ENODEV: unmounted (or aborted); anything else ends the session too.
      return;
    }
    const size_t length = static_cast<size_t>(n);
    if (length < sizeof(fuse_in_header)) continue;
    fuse_in_header in;
    memcpy(&in, request, sizeof(in));
    if (in.len != length) continue;
    const char* arg = request + sizeof(in);
    const size_t arg_size = length - sizeof(in);
    const char* data = nullptr;
    size_t data_size = 0;
    if (in.opcode == FUSE_WRITE && arg_size >= sizeof(fuse_write_in)) {
      data = arg + sizeof(fuse_write_in);
      data_size = arg_size - sizeof(fuse_write_in);
    }
    if (in.opcode == FUSE_READ && arg_size >= sizeof(fuse_read_in)) {
      fuse_read_in read_in;
      memcpy(&read_in, arg, sizeof(read_in));
      if (SpliceRead(from, in, read_in)) continue;
    }
    const long result = Serve(in, arg, arg_size, data, data_size, reply);
    if (result == kNoReply) continue;
    fuse_out_header out;
    out.unique = in.unique;
    out.error = result < 0 ? static_cast<int32_t>(result) : 0;
    const size_t body = result > 0 ? static_cast<size_t>(result) : 0;
    out.len = static_cast<uint32_t>(sizeof(out) + body);
    iovec parts[2] = {{&out, sizeof(out)}, {reply, body}};
    // ENOENT: the request was interrupted meanwhile; nobody waits for it.
    // On the descriptor it came from: each clone has its own requests.
    ssize_t ignored = writev(from, parts, body > 0 ? 2 : 1);
    (void)ignored;
    if (in.opcode == FUSE_INIT && result > 0 && RingAgreed()) {
      // The kernel took INIT as it returned from the write: the ring's
      // commands are accepted from now on.
      ring_ = std::make_unique<FuseRing>(this, fuse_.get(), settings_.ring_depth,
                                         settings_.max_request);
      ring_->Start();
    }
  }
}

long FuseDisk::Serve(const fuse_in_header& in, const char* arg, size_t arg_size, const char* data,
                     size_t data_size, char* out) {
  // The first argument, copied out whole (the caller's bytes need not be
  // aligned), or EINVAL when the request is shorter than its kind.
  auto take = [&](auto* value) {
    if (arg_size < sizeof(*value)) return false;
    memcpy(value, arg, sizeof(*value));
    return true;
  };
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init;
      memset(&init, 0, sizeof(init));
      // Kernels before 7.36 send the short form.
      if (arg_size < offsetof(fuse_init_in, flags2)) return -EINVAL;
      memcpy(&init, arg, std::min(arg_size, sizeof(init)));
      return Init(init, out);
    }
    case FUSE_GETATTR:
      if (in.nodeid != FUSE_ROOT_ID) return -ENOENT;
      return Getattr(out);
    case FUSE_OPEN: {
      fuse_open_in open_in;
      if (!take(&open_in)) return -EINVAL;
      if (in.nodeid != FUSE_ROOT_ID) return -ENOENT;
      return Open(open_in, out);
    }
    case FUSE_READ: {
      fuse_read_in read_in;
      if (!take(&read_in)) return -EINVAL;
      return Read(read_in, out);
    }
    case FUSE_WRITE: {
      fuse_write_in write_in;
      if (!take(&write_in)) return -EINVAL;
      return Write(write_in, data, data_size, out);
    }
    case FUSE_FSYNC:
      return settings_.read_only ? 0 : -backend_->Flush();
    case FUSE_FALLOCATE: {
      fuse_fallocate_in fallocate_in;
      if (!take(&fallocate_in)) return -EINVAL;
      return Fallocate(fallocate_in);
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_DESTROY:
      return 0;
    case FUSE_STATFS: {
      // What an empty file system's statfs says (bsize and namelen as
      // statfs(2) users expect of any file system).
      fuse_statfs_out statfs_out;
      memset(&statfs_out, 0, sizeof(statfs_out));
      statfs_out.st.bsize = 512;
      statfs_out.st.frsize = 512;
      statfs_out.st.namelen = 255;
      memcpy(out, &statfs_out, sizeof(statfs_out));
      return sizeof(statfs_out);
    }
    case FUSE_LOOKUP:
      return -ENOENT;  // the root is a file: there is nothing in it
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
      return kNoReply;
    case FUSE_INTERRUPT:
      // Every request is answered as soon as it is done; an interrupted one
      // just finds nobody waiting.
      return kNoReply;
    default:
      return -ENOSYS;
  }
}

long FuseDisk::Init(const fuse_init_in& in, char* out) {
  fuse_init_out reply;
  memset(&reply, 0, sizeof(reply));
  reply.major = FUSE_KERNEL_VERSION;
  reply.minor = kMinorVersion;
  if (in.major < 7) return -EPROTO;
  if (in.major > 7) {
    // The kernel sends INIT again with our major version.
    memcpy(out, &reply, FUSE_COMPAT_INIT_OUT_SIZE);
    return FUSE_COMPAT_INIT_OUT_SIZE;
  }
  if (in.minor < 36) return -EPROTO;  // no FUSE_INIT_EXT: older than this server's header
  uint64_t offered = in.flags;
  if (in.flags & FUSE_INIT_EXT) offered |= static_cast<uint64_t>(in.flags2) << 32;
  // Read replies may be spliced (SPLICE_WRITE, SPLICE_MOVE); direct I/O is
  // sent as concurrent asynchronous requests (ASYNC_DIO); max_pages is set.
  // Not wanted: the writeback cache, automatic data invalidation and
  // spliced requests (see fuse_disk.h).
  uint64_t wanted = FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_ASYNC_DIO | FUSE_MAX_PAGES |
                    FUSE_SPLICE_WRITE | FUSE_SPLICE_MOVE | FUSE_HANDLE_KILLPRIV | FUSE_INIT_EXT;
  // The ring only where this process can make its io_urings: once agreed
  // on, the kernel waits for every queue before serving anything.
  if (settings_.ring && (offered & FUSE_OVER_IO_URING) != 0 && FuseRing::CanServe()) {
    wanted |= FUSE_OVER_IO_URING;
  }
  const uint64_t agreed = offered & wanted;
  reply.minor = std::min(in.minor, kMinorVersion);
  reply.max_readahead = in.max_readahead;
  reply.flags = static_cast<uint32_t>(agreed);
  reply.flags2 = static_cast<uint32_t>(agreed >> 32);
  reply.max_background = 128;
  reply.congestion_threshold = 96;
  reply.max_write = settings_.max_request;
  reply.time_gran = 1;
  reply.max_pages = static_cast<uint16_t>((settings_.max_request + 4095) / 4096);
  ring_agreed_.store((agreed & FUSE_OVER_IO_URING) != 0, std::memory_order_release);
  if ((agreed & FUSE_OVER_IO_URING) == 0) {
    ServerLog("serving through /dev/fuse: %u workers", settings_.threads);
  }
  init_done_.store(true, std::memory_order_release);
  memcpy(out, &reply, sizeof(reply));
  return sizeof(reply);
}

long FuseDisk::Getattr(char* out) {
  fuse_attr_out reply;
  memset(&reply, 0, sizeof(reply));
  reply.attr_valid = kAttrTimeoutSeconds;
  fuse_attr& attr = reply.attr;
  attr.ino = FUSE_ROOT_ID;
  attr.mode = S_IFREG | (settings_.read_only ? 0400 : 0600);
  attr.nlink = 1;
  attr.uid = geteuid();
  attr.gid = getegid();
  attr.size = size_;
  attr.blocks = size_ / 512;
  attr.blksize = 4096;
  attr.atime = attr.mtime = attr.ctime = static_cast<uint64_t>(started_.tv_sec);
  attr.atimensec = attr.mtimensec = attr.ctimensec = static_cast<uint32_t>(started_.tv_nsec);
  memcpy(out, &reply, sizeof(reply));
  return sizeof(reply);
}

long FuseDisk::Open(const fuse_open_in& in, char* out) {
  if (settings_.read_only && (in.flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fuse_open_out reply;
  memset(&reply, 0, sizeof(reply));
  // Nothing is cached in the server, so a close has nothing to flush.
  reply.open_flags = FOPEN_NOFLUSH;
  memcpy(out, &reply, sizeof(reply));
  return sizeof(reply);
}

int FuseDisk::BeginRequest(bool* locked) {
  *locked = false;
  if (watch_ == nullptr) return 0;
  // Unchanged: no reload can run until this request leaves, since one
  // follows only a change that ended, and no change gets past its start
  // while the request is counted in flight. So neither lock is needed;
  // the acquire pairs with the store after the last reload, which makes the
  // reloaded tables visible here.
  if (watch_->EnterUnchanged(unchanged_since_.load(std::memory_order_acquire))) return 0;
  int err = watch_->LockShared();
  if (err != 0) return err;
  *locked = true;
  // Under the lock no change is in progress, so the counts hold still.
  const LayoutWatch::Counts counts = watch_->Read();
  {
    std::shared_lock<std::shared_mutex> reading(layout_mutex_);
    if (counts.ended == loaded_ended_) {
      reading.release();  // stays held until EndRequest
      return 0;
    }
  }
  {
    std::unique_lock<std::shared_mutex> reloading(layout_mutex_);
    if (counts.ended != loaded_ended_) {
      err = backend_->Reload();
      if (err == 0) loaded_ended_ = counts.ended;
    }
    // A mover that died inside a step leaves begun ahead of ended: then
    // every request takes the lock.
    if (err == 0 && counts.begun == counts.ended) {
      unchanged_since_.store(counts.begun, std::memory_order_release);
    }
  }
  if (err != 0) {
    watch_->Unlock();
    *locked = false;
    return err;
  }
  layout_mutex_.lock_shared();
  return 0;
}

void FuseDisk::EndRequest(bool locked) {
  if (watch_ == nullptr) return;
  if (locked) {
    layout_mutex_.unlock_shared();
    watch_->Unlock();
  } else {
    watch_->LeaveUnlocked();
  }
}

long FuseDisk::Read(const fuse_read_in& in, char* out) {
  if (in.offset >= size_ || in.size == 0) return 0;
  const size_t size =
      static_cast<size_t>(std::min<uint64_t>({in.size, size_ - in.offset, settings_.max_request}));
  bool locked = false;
  if (BeginRequest(&locked) != 0) return -EIO;
  const int err = backend_->Read(out, size, in.offset);
  EndRequest(locked);
  return err != 0 ? -err : static_cast<long>(size);
}

bool FuseDisk::SpliceRead(int fd, const fuse_in_header& in, const fuse_read_in& read) {
  if (read.offset >= size_ || read.size == 0 || read.size > settings_.max_request) return false;
  const size_t size = static_cast<size_t>(std::min<uint64_t>(read.size, size_ - read.offset));
  thread_local SplicePipe pipe;
  if (!pipe.Ready(settings_.max_request + 4096)) return false;
  bool locked = false;
  if (BeginRequest(&locked) != 0) return false;
  FileExtent extent;
  bool sent = false;
  // The descriptor stays the level's until the splice is done (a merge's
  // switch waits for it).
  std::shared_lock<std::shared_mutex> descriptors(backend_->layout_mutex());
  if (backend_->MapForRead(read.offset, size, &extent)) {
    fuse_out_header out;
    out.len = static_cast<uint32_t>(sizeof(out) + size);
    out.error = 0;
    out.unique = in.unique;
    iovec header = {&out, sizeof(out)};
    bool filled = vmsplice(pipe.write_end(), &header, 1, 0) == static_cast<ssize_t>(sizeof(out));
    loff_t from = static_cast<loff_t>(extent.offset);
    size_t moved = 0;
    while (filled && moved < size) {
      ssize_t n = splice(extent.fd, &from, pipe.write_end(), nullptr, size - moved, SPLICE_F_MOVE);
      if (n <= 0) {
        filled = false;
        break;
      }
      moved += static_cast<size_t>(n);
    }
    if (filled) {
      const ssize_t n = splice(pipe.read_end(), nullptr, fd, nullptr, out.len, SPLICE_F_MOVE);
      // ENOENT: the request was interrupted meanwhile, so it is done with.
      sent = n == static_cast<ssize_t>(out.len) || (n < 0 && errno == ENOENT);
    }
    if (!sent) pipe.Close();  // whatever is left in it belongs to no reply
  }
  descriptors.unlock();
  EndRequest(locked);
  return sent;
}

long FuseDisk::Write(const fuse_write_in& in, const char* data, size_t data_size, char* out) {
  if (settings_.read_only) return -EROFS;
  if (data == nullptr || in.size > data_size) return -EINVAL;
  if (in.offset > size_ || in.size > size_ - in.offset) return -ENOSPC;
  const int err = backend_->Write(data, in.size, in.offset);
  if (err != 0) return -err;
  fuse_write_out reply;
  memset(&reply, 0, sizeof(reply));
  reply.size = in.size;
  memcpy(out, &reply, sizeof(reply));
  return sizeof(reply);
}

long FuseDisk::Fallocate(const fuse_fallocate_in& in) {
  // The loop device sends discards as PUNCH_HOLE and write-zeroes as
  // ZERO_RANGE (or PUNCH_HOLE), always keeping the size. Both must read back
  // as zeros afterwards; plain preallocation means nothing for a disk.
  const uint32_t mode = in.mode;
  const bool zeroing = mode == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) ||
                       mode == FALLOC_FL_ZERO_RANGE ||
                       mode == (FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE);
  if (!zeroing) return -EOPNOTSUPP;
  if (settings_.read_only) return -EROFS;
  if (static_cast<int64_t>(in.offset) < 0 || static_cast<int64_t>(in.length) <= 0) return -EINVAL;
  if (in.offset >= size_) return 0;
  const uint64_t count = std::min<uint64_t>(in.length, size_ - in.offset);
  if ((mode & FALLOC_FL_PUNCH_HOLE) != 0) return -backend_->Discard(in.offset, count);
  return -backend_->ZeroRange(in.offset, count);
}

}  // namespace attach
