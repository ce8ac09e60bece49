#include "vhd_backend.h"

#include <fcntl.h>

#include <vector>

#include "vhd/chain.h"
#include "vhd/image.h"
#include "vhd_env/default_env.h"
#include "vhd_env/posix_file_system.h"
#include "vhd/status_errno.h"

namespace attach {

namespace {

constexpr uint64_t kSector = 512;

int ErrnoFromStatus(vhd::Status status) {
  return vhd::ErrnoFromStatus(status, vhd::kBlockDeviceErrnos);
}

// Loads the chain from the attacher's descriptors. Each level gets a
// duplicate (the engine closes what it adopts); the originals stay open for
// the server's lifetime and with them the locks on their descriptions.
vhd::Status AssembleChain(const std::vector<int>& fds, const std::vector<std::string>& paths,
                          bool read_only, std::unique_ptr<vhd::Chain>* chain) {
  std::vector<std::unique_ptr<vhd::Image>> levels;
  for (size_t i = 0; i < fds.size(); ++i) {
    const bool writable = i == 0 && !read_only;
    int mode = fcntl(fds[i], F_GETFL);
    if (mode < 0 || (writable && (mode & O_ACCMODE) == O_RDONLY)) return vhd::kAccessDenied;
    int copy = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return vhd::kTooManyOpenFiles;
    std::unique_ptr<vhd::Image> image;
    KTVHD_RETURN_IF_ERROR(vhd::Image::Load(vhd_env::AdoptDescriptor(copy), paths[i], writable, &image));
    levels.push_back(std::move(image));
  }
  return vhd::Chain::Assemble(vhd_env::DefaultEnv(), std::move(levels), vhd::LockPolicy::kByAccess,
                              true, chain);
}

class VhdBackend final : public DiskBackend {
 public:
  VhdBackend(std::vector<int> fds, std::vector<std::string> paths, bool read_only,
             std::unique_ptr<vhd::Chain> chain)
      : fds_(std::move(fds)),
        paths_(std::move(paths)),
        read_only_(read_only),
        chain_(std::move(chain)) {}

  uint64_t Size() const override { return chain_->virtual_size(); }

  int Read(void* buffer, size_t length, uint64_t offset) override {
    return ErrnoFromStatus(chain_->Read(offset, buffer, length));
  }

  int Write(const void* buffer, size_t length, uint64_t offset) override {
    // Sectors the disk's own level already holds are overwritten where they
    // lie, beside other requests. Anything else (and a failed overwrite,
    // which the chain retries and reports) goes through the chain's Write,
    // which runs alone, allocates and orders.
    bool written = false;
    if (chain_->OverwritePresent(offset, buffer, length, &written) == vhd::kOk && written) {
      return 0;
    }
    return ErrnoFromStatus(chain_->Write(offset, buffer, length));
  }

  int Flush() override { return ErrnoFromStatus(chain_->Flush()); }

  int ZeroRange(uint64_t offset, uint64_t length) override {
    // Writing zeros, never releasing blocks: in a differencing disk a
    // released block would show the parent's data again. Blocks a dynamic
    // disk never allocated read as zeros already and stay unallocated.
    return ZeroRangeByWriting(this, offset, length);
  }

  bool MapForRead(uint64_t offset, size_t length, FileExtent* extent) override {
    if (offset % kSector != 0 || length % kSector != 0 || length == 0) return false;
    vhd::DataExtent run;
    if (chain_->MapFirstExtent(offset, length, &run) != vhd::kOk || run.length != length) {
      return false;
    }
    // Zeros (no level holds the range): Read is as fast.
    if (run.level >= fds_.size()) return false;
    // The attacher's descriptor of that level: the same open file as the
    // engine's duplicate.
    extent->fd = fds_[run.level];
    extent->offset = run.file_offset;
    return true;
  }

  int Reload() override {
    std::unique_ptr<vhd::Chain> fresh;
    vhd::Status status = AssembleChain(fds_, paths_, read_only_, &fresh);
    if (status != vhd::kOk) return ErrnoFromStatus(status);
    chain_ = std::move(fresh);
    return 0;
  }

 private:
  const std::vector<int> fds_;
  const std::vector<std::string> paths_;
  const bool read_only_;
  std::unique_ptr<vhd::Chain> chain_;
};

}  // namespace

std::unique_ptr<DiskBackend> MakeVhdBackend(const std::vector<int>& fds,
                                            const std::vector<std::string>& paths, bool read_only,
                                            DWORD* error) {
  std::unique_ptr<vhd::Chain> chain;
  vhd::Status status = AssembleChain(fds, paths, read_only, &chain);
  if (status != vhd::kOk) {
    *error = vhd::StatusCode(status);  // the engine's numbers are the platform's
    return nullptr;
  }
  return std::make_unique<VhdBackend>(fds, paths, read_only, std::move(chain));
}

}  // namespace attach
