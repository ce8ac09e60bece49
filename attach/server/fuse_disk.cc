#include "fuse_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace ktattach {

namespace {

// Attributes never change behind the kernel's back (the size is fixed), so
// it may cache them for as long as it likes.
constexpr double kAttrTimeout = 86400.0;

struct timespec Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// fuse_opt splits -o values at commas; a backslash keeps one literal.
std::string EscapeOptionValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

FuseDisk* DiskOf(fuse_req_t req) { return static_cast<FuseDisk*>(fuse_req_userdata(req)); }

// A worker's bounce buffer for reads that cannot be spliced.
char* ThreadBuffer(size_t size) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

}  // namespace

FuseDisk::FuseDisk(DiskBackend* backend, LayoutWatch* watch, Settings settings)
    : backend_(backend),
      watch_(watch),
      settings_(std::move(settings)),
      size_(backend->Size()),
      started_(Now()) {}

FuseDisk::~FuseDisk() {
  Stop();
  if (session_ != nullptr) fuse_session_destroy(session_);
}

int FuseDisk::Mount(const std::string& mountpoint) {
  std::string options = "fsname=" + EscapeOptionValue(settings_.fsname) +
                        ",subtype=ktvhd,max_read=" + std::to_string(settings_.max_request);
  if (settings_.read_only) options += ",ro";
  std::vector<std::string> words = {"ktvhd-attachd", "-o", options};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof(ops));
  ops.init = OnInit;
  ops.getattr = OnGetattr;
  ops.open = OnOpen;
  ops.read = OnRead;
  ops.write = OnWrite;
  ops.fsync = OnFsync;
  ops.fallocate = OnFallocate;
  session_ = fuse_session_new(&args, &ops, sizeof(ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return EINVAL;
  if (fuse_session_mount(session_, mountpoint.c_str()) != 0) return EIO;
  return 0;
}

void FuseDisk::Start(std::function<void()> finished) {
  loop_ = std::thread([this, finished] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, settings_.threads);
    // Idle workers stay: creating threads (and faulting in their buffers)
    // per request costs more than the requests.
    fuse_loop_cfg_set_idle_threads(config, settings_.threads);
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    finished();
  });
}

void FuseDisk::Stop() {
  if (session_ != nullptr && !fuse_session_exited(session_)) {
    fuse_session_exit(session_);
    fuse_session_unmount(session_);
  }
  if (loop_.joinable()) loop_.join();
}

void FuseDisk::OnInit(void* userdata, fuse_conn_info* conn) {
  FuseDisk* disk = static_cast<FuseDisk*>(userdata);
  conn->max_read = disk->settings_.max_request;
  conn->max_write = disk->settings_.max_request;
  // Write requests are received by plain reads: the kernel copies their
  // data into a spliced pipe just the same, so splicing them gains nothing.
  // Automatic data invalidation makes the kernel fetch the attributes
  // before every read that follows a write (each write drops them), and
  // those GETATTR requests stall the loop device's queue. The file's size
  // never changes and nobody else writes it, so there is nothing to notice.
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_AUTO_INVAL_DATA);
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_ASYNC_DIO);
  conn->max_background = 128;
  conn->congestion_threshold = 96;
}

void FuseDisk::OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  FuseDisk* disk = DiskOf(req);
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  memset(&st, 0, sizeof(st));
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFREG | (disk->settings_.read_only ? 0400 : 0600);
  st.st_nlink = 1;
  st.st_uid = geteuid();
  st.st_gid = getegid();
  st.st_size = static_cast<off_t>(disk->size_);
  st.st_blocks = static_cast<blkcnt_t>(disk->size_ / 512);
  st.st_blksize = 4096;
  st.st_atim = st.st_mtim = st.st_ctim = disk->started_;
  fuse_reply_attr(req, &st, kAttrTimeout);
}

void FuseDisk::OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FuseDisk* disk = DiskOf(req);
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (disk->settings_.read_only && (fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  fi->direct_io = 0;
  fi->keep_cache = 0;
  fi->noflush = 1;
  fuse_reply_open(req, fi);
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

void FuseDisk::OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
  DiskOf(req)->Read(req, size, off);
}

void FuseDisk::Read(fuse_req_t req, size_t size, off_t off) {
  if (off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  const uint64_t offset = static_cast<uint64_t>(off);
  if (offset >= size_ || size == 0) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  bool locked = false;
  int err = BeginRequest(&locked);
  if (err != 0) {
    fuse_reply_err(req, EIO);
    return;
  }
  FileExtent extent;
  if (backend_->MapForRead(offset, size, &extent)) {
    fuse_bufvec data = FUSE_BUFVEC_INIT(size);
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = extent.fd;
    data.buf[0].pos = static_cast<off_t>(extent.offset);
    fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
  } else {
    char* buffer = ThreadBuffer(size);
    err = backend_->Read(buffer, size, offset);
    if (err != 0) {
      fuse_reply_err(req, err);
    } else {
      fuse_reply_buf(req, buffer, size);
    }
  }
  EndRequest(locked);
}

void FuseDisk::OnWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
                       fuse_file_info*) {
  FuseDisk* disk = DiskOf(req);
  if (disk->settings_.read_only) {
    fuse_reply_err(req, EROFS);
    return;
  }
  if (off < 0 || static_cast<uint64_t>(off) > disk->size_ ||
      size > disk->size_ - static_cast<uint64_t>(off)) {
    fuse_reply_err(req, ENOSPC);
    return;
  }
  int err = disk->backend_->Write(buf, size, static_cast<uint64_t>(off));
  if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_write(req, size);
  }
}

void FuseDisk::OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  FuseDisk* disk = DiskOf(req);
  fuse_reply_err(req, disk->settings_.read_only ? 0 : disk->backend_->Flush());
}

void FuseDisk::OnFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                           fuse_file_info*) {
  FuseDisk* disk = DiskOf(req);
  // The loop device sends discards as PUNCH_HOLE and write-zeroes as
  // ZERO_RANGE (or PUNCH_HOLE), always keeping the size. Both must read back
  // as zeros afterwards; plain preallocation means nothing for a disk.
  const bool zeroing = mode == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) ||
                       mode == FALLOC_FL_ZERO_RANGE ||
                       mode == (FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE);
  if (!zeroing) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  if (disk->settings_.read_only) {
    fuse_reply_err(req, EROFS);
    return;
  }
  if (offset < 0 || length <= 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  if (start >= disk->size_) {
    fuse_reply_err(req, 0);
    return;
  }
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(length), disk->size_ - start);
  fuse_reply_err(req, disk->backend_->ZeroRange(start, count));
}

}  // namespace ktattach
