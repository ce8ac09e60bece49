// The server program's work: present the disk through FUSE, bind a loop
// device to it, report, serve until detached, and clean up after itself
// when it is the one ending the attachment.
#pragma once

#include <memory>
#include <string>

#include "control/chain_host.h"
#include "control/server.h"
#include "disk_backend.h"
#include "fuse_disk.h"
#include "layout_watch.h"
#include "attach/server_protocol.h"
#include "attach/state_dir.h"
#include "win32/types.h"

namespace attach {

class AttachmentServer {
 public:
  explicit AttachmentServer(ServerOptions options);
  ~AttachmentServer();

  // Everything up to the report, which it writes; returns the process's
  // exit status once the attachment has ended.
  int Run();

 private:
  DWORD SetUp();
  DWORD CheckLevels();
  DWORD OpenBackend();
  DWORD MountDisk();
  DWORD BindDevice();
  void AddPartitions();
  DWORD WriteRecord();
  // The control channel (control/): status, and merging a level below the
  // top while the disk stays attached. Its absence is logged, not fatal.
  void StartControl();
  // Blocks until the mount is gone: unmounted by a detacher, or by us once
  // the lease has ended.
  void Serve();
  // Undoes what SetUp did, in the order that works.
  void TearDown();

  const ServerOptions options_;
  const StateDir dir_;
  std::unique_ptr<DiskBackend> backend_;
  std::unique_ptr<LayoutWatch> watch_;
  std::unique_ptr<FuseDisk> fuse_;
  std::unique_ptr<control::ChainHost> control_host_;
  std::unique_ptr<control::Server> control_;
  int64_t attached_at_ = 0;
  base::UniqueFd finished_;  // eventfd: the FUSE session has ended
  int loop_index_ = -1;
};

}  // namespace attach
