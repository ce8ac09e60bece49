// A file as a repair plans to leave it: the bytes of the real file with
// the planned writes laid over them in memory, and its planned length. A
// PlanningEnv shows the plan to the check under the file's own path, so
// that the check judges the repaired file before a byte of it is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vhd/env.h"

namespace vhd {

struct PlannedWrite {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  // Writes of one step depend on no other write of it; a step's writes
  // are synced before the next step's begin.
  int step = 0;
};

class PlannedFile {
 public:
  // base: the real file, size bytes long; read, never written.
  PlannedFile(File& base, uint64_t size) : base_(base), base_size_(size), size_(size) {}

  // As the file will read: kHandleEof past the planned length.
  Status Read(uint64_t offset, void* data, size_t size) const;
  // The real file's bytes (zeros past its end), for what a write replaces.
  Status ReadBase(uint64_t offset, void* data, size_t size) const;
  void Write(uint64_t offset, const void* data, size_t size, int step);

  uint64_t size() const { return size_; }
  uint64_t base_size() const { return base_size_; }
  File& base() const { return base_; }
  const std::vector<PlannedWrite>& writes() const { return writes_; }

 private:
  File& base_;
  uint64_t base_size_;
  uint64_t size_;
  std::vector<PlannedWrite> writes_;
};

// Every file as the inner Env has it, read-only, except the one at
// planned_path (or any path naming the same file), which reads as planned.
class PlanningEnv final : public Env {
 public:
  PlanningEnv(Env& inner, const std::string& planned_path, const PlannedFile& plan);

  Status Open(const std::string& path, FileAccess access, std::unique_ptr<File>* file) override;
  Status Create(const std::string& path, std::unique_ptr<File>* file) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncFolder(const std::string& folder) override;
  Status Exists(const std::string& path, bool* exists) override;
  Status RealPath(const std::string& path, std::string* real) override;
  Status CurrentFolder(std::string* folder) override;
  int64_t NowUnixSeconds() override;
  Status FillRandom(void* data, size_t size) override;

 private:
  Env& inner_;
  std::string planned_path_;
  std::string planned_real_;
  const PlannedFile& plan_;
};

}  // namespace vhd
