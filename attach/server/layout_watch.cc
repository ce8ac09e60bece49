#include "layout_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "attach/layout_lock.h"

namespace ktattach {

using ktplat::UniqueFd;

namespace {

// Each worker thread keeps one description of the image per watch (the
// server has one watch; tests may make several). They close with the thread.
thread_local std::unordered_map<uint64_t, UniqueFd> thread_descriptors;
std::atomic<uint64_t> next_watch_id{1};

bool IsFile(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

std::unique_ptr<LayoutWatch> LayoutWatch::Open(const std::string& path, dev_t dev, ino_t ino,
                                               int* error) {
  UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) {
    *error = errno;
    return nullptr;
  }
  // IN_MODIFY covers write, truncate and fallocate; a rename or removal of
  // the image under an attachment is not a layout change we could follow.
  if (inotify_add_watch(inotify.get(), path.c_str(), IN_MODIFY) < 0) {
    *error = errno;
    return nullptr;
  }
  std::unique_ptr<LayoutWatch> watch(new LayoutWatch(path, dev, ino, std::move(inotify)));
  // The watch is on whatever the path named; make sure that is our image.
  if (watch->ThreadDescriptor() < 0) {
    *error = ESTALE;
    return nullptr;
  }
  return watch;
}

LayoutWatch::LayoutWatch(std::string path, dev_t dev, ino_t ino, UniqueFd inotify)
    : path_(std::move(path)), dev_(dev), ino_(ino), id_(next_watch_id++), inotify_(std::move(inotify)) {}

LayoutWatch::~LayoutWatch() { thread_descriptors.erase(id_); }

int LayoutWatch::ThreadDescriptor() {
  auto it = thread_descriptors.find(id_);
  if (it != thread_descriptors.end()) return it->second.get();
  UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !IsFile(fd.get(), dev_, ino_)) return -1;
  int raw = fd.get();
  thread_descriptors.emplace(id_, std::move(fd));
  return raw;
}

int LayoutWatch::LockShared() {
  int fd = ThreadDescriptor();
  if (fd < 0) return ESTALE;
  return SetLayoutLock(fd, F_RDLCK);
}

void LayoutWatch::Unlock() {
  auto it = thread_descriptors.find(id_);
  if (it != thread_descriptors.end()) SetLayoutLock(it->second.get(), F_UNLCK);
}

uint64_t LayoutWatch::Generation() {
  alignas(struct inotify_event) char events[4096];
  std::lock_guard<std::mutex> draining(drain_mutex_);
  for (;;) {
    ssize_t n = read(inotify_.get(), events, sizeof(events));
    if (n <= 0) break;  // EAGAIN: nothing (more) queued
    // Any event (an overflow included) means the file may have changed.
    ++generation_;
  }
  return generation_;
}

}  // namespace ktattach
