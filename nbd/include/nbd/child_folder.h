// A child per client: the served disk is a read-only base shared by every
// connection, and each export name names a differencing child of its own,
// FOLDER/NAME.vhd, created on first use and reopened afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "served_disk/chain_disk.h"
#include "vhd/env.h"
#include "vhd/status.h"

namespace nbd {

// Longest export name accepted (bytes), so NAME.vhd fits any file system's
// name limit with room for the engine's temporary names.
constexpr size_t kMaxExportName = 200;

// Empty when name can name a child; otherwise why not. Names are 1 to
// kMaxExportName characters of letters, digits, '-', '_' and '.', not
// starting with '.': no path separators, no "..", nothing hidden.
std::string ExportNameProblem(const std::string& name);

class ChildFolder {
 public:
  // Opens the base read-only for the server's lifetime (shared locks: no
  // writer may change it under the children) and checks the folder.
  static vhd::Status Open(vhd::Env& env, const std::string& base_path, const std::string& folder,
                          std::unique_ptr<ChildFolder>* children);

  const std::string& folder() const { return folder_; }
  uint64_t size() const { return base_->size(); }

  // The child for name (already checked with ExportNameProblem), opened for
  // writing or read-only. A writable open creates a missing child; a
  // read-only one gives vhd::kFileNotFound. A child already open for
  // writing (here or elsewhere) gives vhd::kSharingViolation; a file of
  // that name that is not a child of the base, vhd::kChildParentIdMismatch
  // (vhd::kInvalidType when it is no differencing disk at all), and
  // such a file is never opened for writing.
  vhd::Status OpenChild(const std::string& name, bool writable,
                        std::unique_ptr<served_disk::ChainDisk>* disk);

  // Names of the children in the folder, sorted.
  vhd::Status List(std::vector<std::string>* names) const;

 private:
  ChildFolder(vhd::Env& env, std::unique_ptr<served_disk::ChainDisk> base, std::string base_path,
              std::string folder);
  vhd::Status CheckParent(served_disk::ChainDisk& child) const;
  vhd::Status OpenExisting(const std::string& path, bool writable,
                           std::unique_ptr<served_disk::ChainDisk>* child) const;

  vhd::Env& env_;
  std::unique_ptr<served_disk::ChainDisk> base_;
  const std::string base_path_;
  const std::string folder_;
};

}  // namespace nbd
