// An environment whose file calls are those of a FileSystem it is given:
// the platform environments pair their file system with their own clock
// and randomness, which is all that differs between them.
#pragma once

#include <memory>
#include <string>

#include "vhd/env.h"

namespace vhd {

class FileSystemEnv : public Env {
 public:
  explicit FileSystemEnv(FileSystem& files) : files_(files) {}

  Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) override {
    return files_.Open(path, access, file);
  }
  Status Create(const std::string& path, std::unique_ptr<File>* file) override {
    return files_.Create(path, file);
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return files_.RenameNoReplace(from, to);
  }
  Status Remove(const std::string& path) override { return files_.Remove(path); }
  Status SyncFolder(const std::string& folder) override { return files_.SyncFolder(folder); }
  Status Exists(const std::string& path, bool* exists) override {
    return files_.Exists(path, exists);
  }
  Status RealPath(const std::string& path, std::string* real) override {
    return files_.RealPath(path, real);
  }
  Status CurrentFolder(std::string* folder) override { return files_.CurrentFolder(folder); }

 private:
  FileSystem& files_;
};

}  // namespace vhd
