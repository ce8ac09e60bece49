#include "nbd/child_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace nbd {

using served_disk::ChainDisk;

namespace {

constexpr char kChildSuffix[] = ".vhd";
constexpr size_t kChildSuffixLength = sizeof(kChildSuffix) - 1;

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string ExportNameProblem(const std::string& name) {
  if (name.empty()) return "an export name is needed: it names the client's child disk";
  if (name.size() > kMaxExportName) {
    return "the export name is longer than " + std::to_string(kMaxExportName) + " bytes";
  }
  if (name[0] == '.') return "the export name may not start with '.'";
  for (char c : name) {
    if (!NameCharacter(c)) {
      return "the export name may hold only letters, digits, '-', '_' and '.'";
    }
  }
  return std::string();
}

ChildFolder::ChildFolder(vhd::Env& env, std::unique_ptr<ChainDisk> base, std::string base_path,
                         std::string folder)
    : env_(env),
      base_(std::move(base)),
      base_path_(std::move(base_path)),
      folder_(std::move(folder)) {}

vhd::Status ChildFolder::Open(vhd::Env& env, const std::string& base_path,
                              const std::string& folder, std::unique_ptr<ChildFolder>* children) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return vhd::kPathNotFound;
  if (!S_ISDIR(st.st_mode)) return vhd::kDirectory;
  std::unique_ptr<ChainDisk> base;
  KTVHD_RETURN_IF_ERROR(ChainDisk::Open(env, base_path, false, served_disk::kNbdClient, &base));
  children->reset(new ChildFolder(env, std::move(base), base_path, folder));
  return vhd::kOk;
}

vhd::Status ChildFolder::CheckParent(ChainDisk& child) const {
  vhd::Chain& chain = child.chain();
  if (!chain.level(0).differencing() || chain.level_count() < 2) return vhd::kInvalidType;
  if (chain.level(1).identity() != base_->chain().level(0).identity()) {
    return vhd::kChildParentIdMismatch;
  }
  return vhd::kOk;
}

// A file of the folder is first opened read-only and checked: opening for
// writing mends a damaged footer copy, and a file that is not a child of
// the base was never the server's to change.
vhd::Status ChildFolder::OpenExisting(const std::string& path, bool writable,
                                      std::unique_ptr<ChainDisk>* child) const {
  std::unique_ptr<ChainDisk> candidate;
  KTVHD_RETURN_IF_ERROR(ChainDisk::Open(env_, path, false, served_disk::kNbdClient, &candidate));
  KTVHD_RETURN_IF_ERROR(CheckParent(*candidate));
  if (!writable) {
    *child = std::move(candidate);
    return vhd::kOk;
  }
  candidate.reset();
  return ChainDisk::Open(env_, path, true, served_disk::kNbdClient, child);
}

vhd::Status ChildFolder::OpenChild(const std::string& name, bool writable,
                                   std::unique_ptr<ChainDisk>* disk) {
  const std::string path = folder_ + "/" + name + kChildSuffix;
  std::unique_ptr<ChainDisk> child;
  vhd::Status status = OpenExisting(path, writable, &child);
  if (status == vhd::kFileNotFound && writable) {
    vhd::ChainCreateOptions options;
    options.type = vhd::DiskType::kDifferencing;
    options.parent_path = base_path_;
    std::unique_ptr<vhd::Chain> created;
    status = vhd::Chain::Create(env_, path, options, &created);
    if (status == vhd::kOk) {
      child = std::make_unique<ChainDisk>(std::move(created), served_disk::kNbdClient);
    } else if (status == vhd::kFileExists) {
      // Another connection created it first.
      status = OpenExisting(path, writable, &child);
    }
  }
  KTVHD_RETURN_IF_ERROR(status);
  // Again as opened for writing: the file may have been replaced meanwhile.
  KTVHD_RETURN_IF_ERROR(CheckParent(*child));
  *disk = std::move(child);
  return vhd::kOk;
}

vhd::Status ChildFolder::List(std::vector<std::string>* names) const {
  names->clear();
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder_.c_str()));
  if (!dir) return vhd::StatusFromErrno(errno);
  while (const dirent* entry = readdir(dir.get())) {
    const std::string file = entry->d_name;
    if (file.size() <= kChildSuffixLength ||
        file.compare(file.size() - kChildSuffixLength, kChildSuffixLength, kChildSuffix) != 0) {
      continue;
    }
    const std::string name = file.substr(0, file.size() - kChildSuffixLength);
    if (ExportNameProblem(name).empty()) names->push_back(name);
  }
  std::sort(names->begin(), names->end());
  return vhd::kOk;
}

}  // namespace nbd
