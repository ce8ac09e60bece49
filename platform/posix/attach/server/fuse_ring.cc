#include "fuse_ring.h"

#include <errno.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "fuse_disk.h"
#include "server_log.h"
#include "fuse_kernel.h"

namespace attach {

namespace {

constexpr uint64_t kStopEvent = 0;  // user_data of the stop poll; entries are pointers

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// One ring entry: the two buffers the kernel reads requests into and
// replies out of, for as long as it is registered.
struct Entry {
  fuse_uring_req_header header;
  std::unique_ptr<char, FreeDeleter> payload;
  iovec iov[2];
};

// Never null: a full submission queue is submitted first.
io_uring_sqe* NextSqe(io_uring* ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  while (sqe == nullptr) {
    io_uring_submit(ring);
    sqe = io_uring_get_sqe(ring);
  }
  return sqe;
}

void PrepareCommand(io_uring_sqe* sqe, int fuse_fd, uint32_t command, unsigned qid, Entry* entry,
                    uint64_t commit_id) {
  memset(sqe, 0, 128);  // the whole 128-byte entry, command area included
  sqe->opcode = IORING_OP_URING_CMD;
  sqe->fd = fuse_fd;
  sqe->cmd_op = command;
  sqe->user_data = reinterpret_cast<uint64_t>(entry);
  fuse_uring_cmd_req request;
  memset(&request, 0, sizeof(request));
  request.commit_id = commit_id;
  request.qid = static_cast<uint16_t>(qid);
  memcpy(sqe->cmd, &request, sizeof(request));
}

// A queue's io_uring: 128-byte entries, for the command's area. Completions
// are taken only when the serving thread asks for them (no interrupting task
// work), and only that thread submits; kernels before 6.1 have neither flag.
int MakeRing(unsigned entries, io_uring* ring) {
  io_uring_params params;
  memset(&params, 0, sizeof(params));
  params.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int err = io_uring_queue_init_params(entries, ring, &params);
  if (err == -EINVAL) {
    memset(&params, 0, sizeof(params));
    params.flags = IORING_SETUP_SQE128;
    err = io_uring_queue_init_params(entries, ring, &params);
  }
  return err;
}

// The highest CPU number in a list like "0-3,8,10-11", plus one.
unsigned CountFromCpuList(const std::string& list) {
  unsigned count = 0;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(i, end - i);
    const size_t dash = part.find('-');
    const std::string last = dash == std::string::npos ? part : part.substr(dash + 1);
    if (!last.empty())
      count = std::max(count, static_cast<unsigned>(strtoul(last.c_str(), nullptr, 10)) + 1);
    i = end + 1;
  }
  return count;
}

}  // namespace

unsigned FuseRing::QueueCount() {
  // The kernel makes one queue per possible CPU (nr_cpu_ids), online or not.
  std::ifstream in("/sys/devices/system/cpu/possible");
  std::string list;
  if (std::getline(in, list)) {
    const unsigned count = CountFromCpuList(list);
    if (count > 0) return count;
  }
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<unsigned>(configured) : 1;
}

bool FuseRing::CanServe() {
  io_uring ring;
  const int err = MakeRing(2, &ring);
  if (err < 0) {
    ServerLog("no io_uring (%s): serving through /dev/fuse", strerror(-err));
    return false;
  }
  io_uring_queue_exit(&ring);
  return true;
}

FuseRing::FuseRing(FuseDisk* disk, int fuse_fd, unsigned depth, unsigned max_request)
    : disk_(disk),
      fuse_fd_(fuse_fd),
      depth_(std::max(1u, depth)),
      // The kernel wants room for the largest request it may send.
      payload_size_(std::max<size_t>(FUSE_MIN_READ_BUFFER, (max_request + 4095) / 4096 * 4096)),
      stop_(eventfd(0, EFD_CLOEXEC)) {}

FuseRing::~FuseRing() { Stop(); }

void FuseRing::Start() {
  const unsigned queues = QueueCount();
  ServerLog("serving through the FUSE ring: %u queues of %u entries", queues, depth_);
  for (unsigned qid = 0; qid < queues; ++qid) threads_.emplace_back([this, qid] { Serve(qid); });
}

void FuseRing::Stop() {
  if (stop_.valid()) {
    uint64_t one = 1;
    ssize_t ignored = write(stop_.get(), &one, sizeof(one));
    (void)ignored;
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void FuseRing::Serve(unsigned qid) {
  // On the queue's own CPU where allowed: its requests were issued there.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(qid, &cpus);
  pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);

  // Room for every entry's command and the stop poll at once.
  const unsigned room = depth_ + 1;
  io_uring ring;
  const int err = MakeRing(room, &ring);
  if (err < 0) {
    // The kernel now holds requests back until this queue has an entry.
    ServerLog("FUSE ring queue %u: no io_uring (%s); the disk waits for this queue", qid,
              strerror(-err));
    return;
  }

  std::vector<std::unique_ptr<Entry>> entries;
  for (unsigned i = 0; i < depth_; ++i) {
    auto entry = std::make_unique<Entry>();
    memset(&entry->header, 0, sizeof(entry->header));
    void* payload = nullptr;
    if (posix_memalign(&payload, 4096, payload_size_) != 0) break;
    entry->payload.reset(static_cast<char*>(payload));
    entry->iov[0] = {&entry->header, sizeof(entry->header)};
    entry->iov[1] = {payload, payload_size_};
    io_uring_sqe* sqe = NextSqe(&ring);
    PrepareCommand(sqe, fuse_fd_, FUSE_IO_URING_CMD_REGISTER, qid, entry.get(), 0);
    sqe->addr = reinterpret_cast<uint64_t>(entry->iov);
    sqe->len = 2;
    entries.push_back(std::move(entry));
  }
  io_uring_sqe* stop = NextSqe(&ring);
  io_uring_prep_poll_add(stop, stop_.get(), POLLIN);
  io_uring_sqe_set_data64(stop, kStopEvent);

  size_t live = entries.size();
  bool stopping = false;
  bool reported = false;
  while (!stopping && live > 0) {
    int n = io_uring_submit_and_wait(&ring, 1);
    if (n < 0 && n != -EINTR && n != -EAGAIN && n != -EBUSY) {
      ServerLog("FUSE ring queue %u: %s", qid, strerror(-n));
      break;
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      if (cqe->user_data == kStopEvent) {
        stopping = true;
        continue;
      }
      Entry* entry = reinterpret_cast<Entry*>(cqe->user_data);
      if (cqe->res < 0) {
        // The connection ended (ENOTCONN, ECANCELED), or the kernel refused
        // the entry (a queue left without entries holds every request back).
        if (!reported && cqe->res != -ENOTCONN && cqe->res != -ECANCELED) {
          ServerLog("FUSE ring queue %u: %s", qid, strerror(-cqe->res));
          reported = true;
        }
        --live;
        continue;
      }
      fuse_in_header in;
      memcpy(&in, entry->header.in_out, sizeof(in));
      fuse_uring_ent_in_out ring_in_out;
      memcpy(&ring_in_out, &entry->header.ring_ent_in_out, sizeof(ring_in_out));
      const size_t data_size = std::min<size_t>(ring_in_out.payload_sz, payload_size_);
      long result = disk_->Serve(in, entry->header.op_in, sizeof(entry->header.op_in),
                                 entry->payload.get(), data_size, entry->payload.get());
      if (result == FuseDisk::kNoReply) result = 0;
      fuse_out_header out;
      out.unique = in.unique;
      out.error = result < 0 ? static_cast<int32_t>(result) : 0;
      const uint32_t body = result > 0 ? static_cast<uint32_t>(result) : 0;
      out.len = static_cast<uint32_t>(sizeof(out)) + body;
      memcpy(entry->header.in_out, &out, sizeof(out));
      ring_in_out.payload_sz = body;
      memcpy(&entry->header.ring_ent_in_out, &ring_in_out, sizeof(ring_in_out));
      io_uring_sqe* sqe = NextSqe(&ring);
      PrepareCommand(sqe, fuse_fd_, FUSE_IO_URING_CMD_COMMIT_AND_FETCH, qid, entry,
                     ring_in_out.commit_id);
    }
    io_uring_cq_advance(&ring, seen);
  }
  io_uring_queue_exit(&ring);
}

}  // namespace attach
