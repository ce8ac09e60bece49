#include "vhd_test/engine_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vhd_env/default_env.h"

namespace vhd_test {

using namespace vhd;

namespace {

void Check(Status s, const std::string& what) {
  if (s != kOk) {
    ADD_FAILURE() << what << " failed with 0x" << std::hex << s;
    throw std::runtime_error(what);
  }
}

}  // namespace

void MakeDisk(const std::string& path, uint64_t size, DiskType type, uint32_t block_size) {
  ChainCreateOptions o;
  o.type = type;
  o.virtual_size = size;
  o.block_size = block_size;
  std::unique_ptr<Chain> chain;
  Check(Chain::Create(vhd_env::DefaultEnv(), path, o, &chain), "create " + path);
  Check(chain->Close(), "close " + path);
}

void MakeChild(const std::string& path, const std::string& parent) {
  ChainCreateOptions o;
  o.parent_path = parent;
  std::unique_ptr<Chain> chain;
  Check(Chain::Create(vhd_env::DefaultEnv(), path, o, &chain), "create child " + path);
  Check(chain->Close(), "close " + path);
}

std::unique_ptr<Chain> OpenForWriting(const std::string& path, uint32_t levels) {
  ChainOpenOptions o;
  o.writable_levels = levels;
  std::unique_ptr<Chain> chain;
  Check(Chain::Open(vhd_env::DefaultEnv(), path, o, &chain), "open " + path);
  return chain;
}

std::unique_ptr<Chain> OpenForReading(const std::string& path) {
  std::unique_ptr<Chain> chain;
  Check(Chain::Open(vhd_env::DefaultEnv(), path, ChainOpenOptions(), &chain), "open " + path);
  return chain;
}

void WriteThrough(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  auto chain = OpenForWriting(path);
  Check(chain->Write(offset, bytes.data(), bytes.size()), "write " + path);
  Check(chain->Close(), "close " + path);
}

std::vector<uint8_t> ReadThrough(const std::string& path, uint64_t offset, size_t size) {
  auto chain = OpenForReading(path);
  std::vector<uint8_t> out(size);
  Check(chain->Read(offset, out.data(), size), "read " + path);
  return out;
}

Status ResizeFile(Env& env, const std::string& path, uint64_t new_size, ResizeResult* result) {
  std::unique_ptr<Image> image;
  KTVHD_RETURN_IF_ERROR(
      Image::Open(env, path, FileAccess::kReadWrite, LockMode::kExclusive, &image));
  Status resized = ResizeImage(*image, new_size, result);
  Status closed = image->Close();
  return resized != kOk ? resized : closed;
}

}  // namespace vhd_test
