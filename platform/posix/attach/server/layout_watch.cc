#include "layout_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "base/unique_fd.h"

namespace attach {

namespace {

// Each worker thread keeps one description of the image per watch (the
// server has one watch; tests may make several). They close with the thread.
thread_local std::unordered_map<uint64_t, base::UniqueFd> thread_descriptors;
std::atomic<uint64_t> next_watch_id{1};

bool IsFile(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

std::unique_ptr<LayoutWatch> LayoutWatch::Open(const std::string& image_path, dev_t dev, ino_t ino,
                                               const std::string& counters_path, int* error) {
  std::unique_ptr<LayoutCountersMap> counters;
  *error = LayoutCountersMap::Create(counters_path, &counters);
  if (*error != 0) return nullptr;
  std::unique_ptr<LayoutWatch> watch(new LayoutWatch(image_path, dev, ino, std::move(counters)));
  // The path must name our image.
  if (watch->ThreadDescriptor() < 0) {
    *error = ESTALE;
    return nullptr;
  }
  return watch;
}

LayoutWatch::LayoutWatch(std::string path, dev_t dev, ino_t ino,
                         std::unique_ptr<LayoutCountersMap> counters)
    : path_(std::move(path)),
      dev_(dev),
      ino_(ino),
      id_(next_watch_id++),
      map_(std::move(counters)),
      counters_(map_->counters()) {}

LayoutWatch::~LayoutWatch() { thread_descriptors.erase(id_); }

int LayoutWatch::ThreadDescriptor() {
  auto it = thread_descriptors.find(id_);
  if (it != thread_descriptors.end()) return it->second.get();
  base::UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !IsFile(fd.get(), dev_, ino_)) return -1;
  int raw = fd.get();
  thread_descriptors.emplace(id_, std::move(fd));
  return raw;
}

bool LayoutWatch::EnterUnchanged(uint64_t begun) {
  // Counting the request before looking pairs with the mover raising
  // "begun" before it looks at the count (layout_lock.h, rule 4).
  counters_->requests_in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (counters_->changes_begun.load(std::memory_order_seq_cst) == begun) return true;
  LeaveUnlocked();
  return false;
}

void LayoutWatch::LeaveUnlocked() {
  counters_->requests_in_flight.fetch_sub(1, std::memory_order_seq_cst);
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

LayoutWatch::Counts LayoutWatch::Read() const {
  Counts counts;
  counts.begun = counters_->changes_begun.load(std::memory_order_seq_cst);
  counts.ended = counters_->changes_ended.load(std::memory_order_seq_cst);
  return counts;
}

}  // namespace attach
