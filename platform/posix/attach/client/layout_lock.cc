#include "attach/layout_lock.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "attach/state_dir.h"

namespace attach {

namespace {

constexpr size_t kCountersFileSize = 4096;

int MapCounters(int fd, std::unique_ptr<LayoutCountersMap>* map,
                LayoutCountersMap* (*make)(int, LayoutCounters*)) {
  void* page = mmap(nullptr, kCountersFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) {
    int err = errno;
    close(fd);
    return err;
  }
  map->reset(make(fd, static_cast<LayoutCounters*>(page)));
  return 0;
}

}  // namespace

int LayoutCountersMap::Create(const std::string& path, std::unique_ptr<LayoutCountersMap>* map) {
  // A file left by an earlier server of this directory may hold a count of
  // requests that never ended: start from zeros.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  if (ftruncate(fd, kCountersFileSize) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  return MapCounters(fd, map, [](int f, LayoutCounters* c) { return new LayoutCountersMap(f, c); });
}

int LayoutCountersMap::OpenExisting(const std::string& path,
                                    std::unique_ptr<LayoutCountersMap>* map) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kCountersFileSize) {
    // Not yet sized: its server has not served anything yet (rule 3).
    close(fd);
    return ENOENT;
  }
  return MapCounters(fd, map, [](int f, LayoutCounters* c) { return new LayoutCountersMap(f, c); });
}

LayoutCountersMap::~LayoutCountersMap() {
  munmap(counters_, kCountersFileSize);
  close(fd_);
}

int LayoutChange::Begin(int fd) {
  End();
  int err = SetLayoutLock(fd, F_WRLCK);
  if (err != 0) return err;
  fd_ = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = errno;
    End();
    return err;
  }
  const StateDir dir = StateDir::ForImage(st.st_dev, st.st_ino);
  err = LayoutCountersMap::OpenExisting(dir.layout_path(), &counters_);
  // No file: no read-only attachment serves this image. A state directory
  // we may not enter is one no attachment of ours can be in either (only
  // their owner, root, attaches), as everywhere else the client looks.
  if (err == ENOENT || err == EACCES) return 0;
  if (err != 0) {
    End();
    return err;
  }
  LayoutCounters* counters = counters_->counters();
  counters->changes_begun.fetch_add(1, std::memory_order_seq_cst);
  // Requests that saw no change are short; wait them out. A server that
  // died inside one leaves a count nobody will lower: its directory's
  // liveness lock tells.
  const auto start = std::chrono::steady_clock::now();
  auto next_liveness_check = start + std::chrono::milliseconds(100);
  while (counters->requests_in_flight.load(std::memory_order_seq_cst) != 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_liveness_check) {
      if (!StateDirIsLive(dir)) break;
      next_liveness_check = now + std::chrono::milliseconds(100);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return 0;
}

void LayoutChange::End() {
  if (fd_ < 0) return;
  if (counters_) {
    counters_->counters()->changes_ended.fetch_add(1, std::memory_order_seq_cst);
    counters_.reset();
  }
  SetLayoutLock(fd_, F_UNLCK);
  fd_ = -1;
}

}  // namespace attach
