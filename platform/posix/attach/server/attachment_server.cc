#include "attachment_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "attach/attachment_record.h"
#include "attach/loop_device.h"
#include "attach/partition_table.h"
#include "control/locations.h"
#include "server_log.h"
#include "base/win32_error.h"
#include "win32/errors.h"

namespace attach {

namespace {

DWORD Fail(int err, const char* what) {
  ServerLog("%s: %s", what, strerror(err));
  return base::ErrorFromErrno(err);
}

void Report(const std::string& line) {
  ssize_t ignored = write(kReportFd, line.data(), line.size());
  (void)ignored;
  close(kReportFd);
}

}  // namespace

AttachmentServer::AttachmentServer(ServerOptions options)
    : options_(std::move(options)), dir_(options_.state_dir) {}

AttachmentServer::~AttachmentServer() = default;

int AttachmentServer::Run() {
  DWORD code = SetUp();
  if (code != ERROR_SUCCESS) {
    TearDown();
    RemoveStateDir(dir_);
    Report(FormatErrorReport(code));
    return 1;
  }
  StartControl();
  Report(FormatReadyReport(LoopDevicePath(loop_index_)));
  Serve();
  return 0;
}

DWORD AttachmentServer::SetUp() {
  DWORD code = CheckLevels();
  if (code == ERROR_SUCCESS) code = OpenBackend();
  if (code == ERROR_SUCCESS) code = MountDisk();
  if (code == ERROR_SUCCESS) code = BindDevice();
  if (code == ERROR_SUCCESS) AddPartitions();
  if (code == ERROR_SUCCESS) code = WriteRecord();
  return code;
}

DWORD AttachmentServer::CheckLevels() {
  // The attacher named each level by its real path and handed over the file
  // it opened; they must still be the same file, or the record (and anyone
  // finding the attachment by that path) would point at a different disk.
  for (size_t i = 0; i < options_.level_paths.size(); ++i) {
    struct stat by_fd, by_path;
    if (fstat(kFirstLevelFd + static_cast<int>(i), &by_fd) != 0) {
      return Fail(errno, "level descriptor");
    }
    if (stat(options_.level_paths[i].c_str(), &by_path) != 0 || by_fd.st_dev != by_path.st_dev ||
        by_fd.st_ino != by_path.st_ino) {
      ServerLog("%s is no longer the file that was opened", options_.level_paths[i].c_str());
      return ERROR_FILE_NOT_FOUND;
    }
  }
  return ERROR_SUCCESS;
}

DWORD AttachmentServer::OpenBackend() {
  int err = 0;
  if (options_.backend == Backend::kRaw) {
    backend_ = DiskBackend::OpenRaw(kFirstLevelFd, options_.read_only, &err);
    if (!backend_) return Fail(err, "raw image");
  } else {
    std::vector<int> fds;
    for (size_t i = 0; i < options_.level_paths.size(); ++i) {
      fds.push_back(kFirstLevelFd + static_cast<int>(i));
    }
    DWORD code = ERROR_SUCCESS;
    backend_ = DiskBackend::OpenVhd(fds, options_.level_paths, options_.read_only, &code);
    if (!backend_) {
      ServerLog("VHD image %s: error %u", options_.level_paths[0].c_str(), code);
      return code;
    }
  }
  if (backend_->Size() == 0) {
    ServerLog("the disk is empty");
    return ERROR_INVALID_PARAMETER;
  }
  if (options_.read_only) {
    struct stat st;
    fstat(kFirstLevelFd, &st);
    // Through /proc the watch follows the very file we hold, whatever its
    // path does meanwhile.
    watch_ = LayoutWatch::Open("/proc/self/fd/" + std::to_string(kFirstLevelFd), st.st_dev,
                               st.st_ino, dir_.layout_path(), &err);
    if (!watch_) return Fail(err, "layout watch");
  }
  return ERROR_SUCCESS;
}

DWORD AttachmentServer::MountDisk() {
  base::UniqueFd mountpoint(
      open(dir_.disk_path().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!mountpoint.valid()) return Fail(errno, "mount point");
  struct stat before;
  fstat(mountpoint.get(), &before);
  mountpoint.Reset();

  FuseDisk::Settings settings;
  settings.read_only = options_.read_only;
  settings.fsname = options_.level_paths[0];
  if (options_.max_request_kib != 0) settings.max_request = options_.max_request_kib * 1024;
  if (options_.threads != 0) settings.threads = options_.threads;
  settings.ring = options_.fuse_ring;
  fuse_ = std::make_unique<FuseDisk>(backend_.get(), watch_.get(), settings);
  int err = fuse_->Mount(dir_.disk_path());
  if (err != 0) return Fail(err, "FUSE mount");

  finished_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!finished_.valid()) return Fail(errno, "eventfd");
  const int finished = finished_.get();
  fuse_->Start([finished] {
    uint64_t one = 1;
    ssize_t ignored = write(finished, &one, sizeof(one));
    (void)ignored;
  });

  // A failed mount leaves the bare file, and a loop bound to that would show
  // an empty disk; the stat also waits for the kernel's INIT to be served.
  struct stat after;
  if (stat(dir_.disk_path().c_str(), &after) != 0) return Fail(errno, "mounted disk");
  if (after.st_dev == before.st_dev || static_cast<uint64_t>(after.st_size) != backend_->Size()) {
    ServerLog("the FUSE mount did not take");
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

DWORD AttachmentServer::BindDevice() {
  base::UniqueFd disk(
      open(dir_.disk_path().c_str(), (options_.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!disk.valid()) return Fail(errno, "open mounted disk");
  DWORD code =
      BindLoopDevice(disk.get(), options_.read_only, options_.level_paths[0], &loop_index_);
  if (code != ERROR_SUCCESS) {
    loop_index_ = -1;
    ServerLog("binding a loop device: error %u", code);
  }
  return code;
}

void AttachmentServer::AddPartitions() {
  DiskBackend* backend = backend_.get();
  const uint64_t size = backend->Size();
  SectorReader read = [backend, size](uint64_t offset, size_t length, void* buffer) {
    return offset <= size && length <= size - offset && backend->Read(buffer, length, offset) == 0;
  };
  // A disk whose table the kernel cannot take is still a disk: it stays
  // attached without the partitions.
  DWORD code = AddLoopPartitions(loop_index_, ReadPartitionTable(read, size));
  if (code != ERROR_SUCCESS) ServerLog("adding partitions: error %u", code);
}

DWORD AttachmentServer::WriteRecord() {
  // After a merge's switch the chain has fewer levels than were attached.
  std::vector<std::string> levels = backend_->level_paths();
  if (levels.empty()) levels = options_.level_paths;
  if (attached_at_ == 0) attached_at_ = static_cast<int64_t>(time(nullptr));
  AttachmentRecord record;
  record.device = LoopDevicePath(loop_index_);
  record.image = levels[0];
  record.ancestors.assign(levels.begin() + 1, levels.end());
  record.read_only = options_.read_only;
  record.permanent = options_.permanent;
  record.no_drive_letter = options_.no_drive_letter;
  record.server_pid = getpid();
  record.attached_at = attached_at_;
  if (!WriteAttachmentRecord(dir_.record_path(), record)) return Fail(errno, "attachment record");
  return ERROR_SUCCESS;
}

void AttachmentServer::StartControl() {
  vhd::Chain* chain = backend_->chain();
  if (chain == nullptr) return;  // a raw image has no levels to merge
  control_host_ = std::make_unique<control::ChainHost>(*chain, backend_->switch_guard(), [this] {
    // list and detach read the levels from the record.
    if (WriteRecord() != ERROR_SUCCESS) ServerLog("rewriting the record after a merge failed");
  });
  if (options_.read_only) {
    // A read-only attachment reloads its chain when someone compacts it,
    // which a merge inside that chain cannot go along with.
    control_host_->Refuse(vhd::kAccessDenied,
                          "the disk is attached read-only: detach it and attach it for writing "
                          "to merge its levels while attached, or merge it detached");
  }
  std::string error;
  const vhd::Status status = control::Server::Start(control::AttachmentSocketPath(dir_.path()),
                                                    control_host_.get(), &control_, &error);
  if (status != vhd::kOk) ServerLog("control channel: %s", error.c_str());
}

void AttachmentServer::Serve() {
  const bool leased = !options_.permanent;
  for (;;) {
    pollfd fds[2] = {{finished_.get(), POLLIN, 0}, {kLeaseFd, POLLIN, 0}};
    int n = poll(fds, leased ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ServerLog("poll: %s", strerror(errno));
      break;
    }
    if (fds[0].revents != 0) {
      // A detacher unbound the device and unmounted us; it clears the state
      // directory once our lock is gone.
      fuse_->Stop();
      return;
    }
    if (leased && fds[1].revents != 0) {
      char byte;
      if (read(kLeaseFd, &byte, 1) > 0) continue;  // nothing is ever sent
      break;
    }
  }
  // The lease ended without a detach (its holder died, or closed it while a
  // volume of the disk was mounted): end the attachment ourselves. A mounted
  // volume keeps the device (and so us) until it is unmounted.
  ServerLog("lease ended; detaching");
  TearDown();
  RemoveStateDir(dir_);
}

void AttachmentServer::TearDown() {
  // A merge running on the chain stops at its next step first.
  control_.reset();
  control_host_.reset();
  // Only while the device still shows our disk: a detacher may have unbound
  // it meanwhile, and its number gone to someone else's attachment.
  std::string backing;
  while (loop_index_ >= 0 && LoopBackingFile(loop_index_, &backing) &&
         backing == dir_.disk_path()) {
    if (UnbindLoopDevice(loop_index_, false, std::chrono::hours(1)) != ERROR_TIMEOUT) break;
  }
  loop_index_ = -1;
  if (fuse_) fuse_->Stop();
  fuse_.reset();
  watch_.reset();
  backend_.reset();
}

}  // namespace attach
