#include "disk_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "served_disk/chain_disk.h"
#include "served_disk/raw_file_disk.h"
#include "vhd/chain.h"
#include "vhd/image.h"
#include "vhd_env/default_env.h"
#include "vhd_env/posix_file_system.h"

namespace attach {

namespace {

using served_disk::kBlockDevice;

int Errno(vhd::Status status) { return served_disk::ErrnoFor(kBlockDevice, status); }

// Loads the chain from the attacher's descriptors. Each level gets a
// duplicate (the engine closes what it adopts); the originals stay open for
// the server's lifetime and with them the locks on their descriptions.
vhd::Status AssembleChain(const std::vector<int>& fds, const std::vector<std::string>& paths,
                          bool read_only, std::unique_ptr<served_disk::Disk>* disk,
                          vhd::Chain** chain_of_disk) {
  std::vector<std::unique_ptr<vhd::Image>> levels;
  for (size_t i = 0; i < fds.size(); ++i) {
    const bool writable = i == 0 && !read_only;
    int mode = fcntl(fds[i], F_GETFL);
    if (mode < 0 || (writable && (mode & O_ACCMODE) == O_RDONLY)) return vhd::kAccessDenied;
    int copy = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return vhd::kTooManyOpenFiles;
    std::unique_ptr<vhd::Image> image;
    KTVHD_RETURN_IF_ERROR(
        vhd::Image::Load(vhd_env::AdoptDescriptor(copy), paths[i], writable, &image));
    levels.push_back(std::move(image));
  }
  std::unique_ptr<vhd::Chain> chain;
  KTVHD_RETURN_IF_ERROR(vhd::Chain::Assemble(vhd_env::DefaultEnv(), std::move(levels),
                                             vhd::LockPolicy::kByAccess, true, &chain));
  auto chain_disk = std::make_unique<served_disk::ChainDisk>(std::move(chain), kBlockDevice);
  *chain_of_disk = &chain_disk->chain();
  *disk = std::move(chain_disk);
  return vhd::kOk;
}

}  // namespace

DiskBackend::DiskBackend(std::vector<int> fds, std::vector<std::string> paths, bool read_only,
                         std::unique_ptr<served_disk::Disk> disk, vhd::Chain* chain)
    : fds_(std::move(fds)),
      paths_(std::move(paths)),
      read_only_(read_only),
      disk_(std::move(disk)),
      chain_(chain) {}

std::unique_ptr<DiskBackend> DiskBackend::OpenVhd(const std::vector<int>& fds,
                                                  const std::vector<std::string>& paths,
                                                  bool read_only, DWORD* error) {
  std::unique_ptr<served_disk::Disk> disk;
  vhd::Chain* chain = nullptr;
  vhd::Status status = AssembleChain(fds, paths, read_only, &disk, &chain);
  if (status != vhd::kOk) {
    *error = vhd::StatusCode(status);  // the engine's numbers are the platform's
    return nullptr;
  }
  return std::unique_ptr<DiskBackend>(
      new DiskBackend(fds, paths, read_only, std::move(disk), chain));
}

std::unique_ptr<DiskBackend> DiskBackend::OpenRaw(int fd, bool read_only, int* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return nullptr;
  }
  int mode = fcntl(fd, F_GETFL);
  if (!S_ISREG(st.st_mode) || mode < 0 || (!read_only && (mode & O_ACCMODE) == O_RDONLY)) {
    *error = EBADF;
    return nullptr;
  }
  // The device works in whole sectors; a ragged tail stays out of sight.
  const uint64_t size = static_cast<uint64_t>(st.st_size) & ~uint64_t(511);
  auto disk = std::make_unique<served_disk::RawFileDisk>(fd, size, !read_only, kBlockDevice);
  return std::unique_ptr<DiskBackend>(
      new DiskBackend({fd}, {}, read_only, std::move(disk), nullptr));
}

int DiskBackend::Read(void* buffer, size_t length, uint64_t offset) {
  return Errno(disk_->Read(offset, buffer, length));
}

int DiskBackend::Write(const void* buffer, size_t length, uint64_t offset) {
  return Errno(disk_->Write(offset, buffer, length, false));
}

int DiskBackend::Flush() { return Errno(disk_->Flush()); }

int DiskBackend::ZeroRange(uint64_t offset, uint64_t length) {
  return Errno(disk_->Zero(offset, length, false));
}

int DiskBackend::Discard(uint64_t offset, uint64_t length) {
  return Errno(disk_->Trim(offset, length, false));
}

bool DiskBackend::MapForRead(uint64_t offset, size_t length, FileExtent* extent) {
  served_disk::FileRun run;
  if (!disk_->MapFirstRun(offset, length, &run)) return false;
  // The attacher's descriptor of that level: the same open file as the
  // engine's duplicate.
  extent->fd = fds_[run.level];
  extent->offset = run.offset;
  return true;
}

int DiskBackend::Reload() {
  if (paths_.empty()) return 0;
  std::unique_ptr<served_disk::Disk> fresh;
  vhd::Chain* chain = nullptr;
  vhd::Status status = AssembleChain(fds_, paths_, read_only_, &fresh, &chain);
  if (status != vhd::kOk) return Errno(status);
  disk_ = std::move(fresh);
  chain_ = chain;
  return 0;
}

vhd::Chain* DiskBackend::chain() { return chain_; }

std::vector<std::string> DiskBackend::level_paths() {
  std::shared_lock<std::shared_mutex> lock(layout_mutex_);
  return paths_;
}

vhd::Status DiskBackend::SwitchGuard::BeginLayoutChange() {
  // Waits for every spliced read in flight: they read the descriptors.
  backend_->layout_mutex_.lock();
  levels_before_ = backend_->chain_->level_count();
  return vhd::kOk;
}

void DiskBackend::SwitchGuard::EndLayoutChange() {
  DiskBackend& backend = *backend_;
  const vhd::Chain& chain = *backend.chain_;
  if (chain.level_count() < levels_before_) {
    // The merged levels went from the chain: their descriptors close (and
    // with them the attacher's locks on those files), the others follow
    // their levels.
    std::vector<int> fds;
    std::vector<std::string> paths;
    std::vector<bool> kept(backend.fds_.size(), false);
    for (size_t level = 0; level < chain.level_count(); ++level) {
      const vhd::FileIdentity& identity = chain.level(level).identity();
      for (size_t i = 0; i < backend.fds_.size(); ++i) {
        struct stat st;
        if (kept[i] || fstat(backend.fds_[i], &st) != 0 ||
            static_cast<uint64_t>(st.st_dev) != identity.device ||
            static_cast<uint64_t>(st.st_ino) != identity.inode) {
          continue;
        }
        kept[i] = true;
        fds.push_back(backend.fds_[i]);
        paths.push_back(backend.paths_[i]);
        break;
      }
    }
    for (size_t i = 0; i < backend.fds_.size(); ++i) {
      if (!kept[i]) close(backend.fds_[i]);
    }
    backend.fds_ = std::move(fds);
    backend.paths_ = std::move(paths);
  }
  backend.layout_mutex_.unlock();
}

}  // namespace attach
