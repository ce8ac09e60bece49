#include "vhd_test/maintenance_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "block_table.h"
#include "footer_codec.h"
#include "image_blocks.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "vhd/chain.h"
#include "vhd/image.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using namespace vhd;

void MakeChildWithBlockSize(const std::string& path, const std::string& parent,
                            uint32_t block_size) {
  ChainCreateOptions o;
  o.parent_path = parent;
  o.block_size = block_size;
  std::unique_ptr<Chain> chain;
  Status s = Chain::Create(vhd_env::DefaultEnv(), path, o, &chain);
  if (s == kOk) s = chain->Close();
  if (s != kOk) {
    ADD_FAILURE() << "create " << path << ": 0x" << std::hex << s;
    throw std::runtime_error("create " + path);
  }
}

namespace {

std::vector<uint8_t> ReadWholeDisk(const std::string& path, LockPolicy locks) {
  ChainOpenOptions o;
  o.lock_policy = locks;
  std::unique_ptr<Chain> chain;
  Status s = Chain::Open(vhd_env::DefaultEnv(), path, o, &chain);
  if (s != kOk) {
    ADD_FAILURE() << "open " << path << ": 0x" << std::hex << s;
    throw std::runtime_error("open " + path);
  }
  std::vector<uint8_t> view(chain->virtual_size());
  s = chain->Read(0, view.data(), view.size());
  if (s != kOk) {
    ADD_FAILURE() << "read " << path << ": 0x" << std::hex << s;
    throw std::runtime_error("read " + path);
  }
  return view;
}

}  // namespace

std::vector<uint8_t> DiskView(const std::string& path) {
  return ReadWholeDisk(path, LockPolicy::kByAccess);
}

std::vector<uint8_t> DiskViewUnlocked(const std::string& path) {
  return ReadWholeDisk(path, LockPolicy::kNone);
}

int64_t FirstSectorNeitherOldNorNew(const std::vector<uint8_t>& now,
                                    const std::vector<uint8_t>& before,
                                    const std::vector<uint8_t>& after) {
  if (now.size() != before.size() || now.size() != after.size()) return 0;
  for (size_t at = 0; at < now.size(); at += kSectorSize) {
    if (std::memcmp(&now[at], &before[at], kSectorSize) != 0 &&
        std::memcmp(&now[at], &after[at], kSectorSize) != 0) {
      return static_cast<int64_t>(at / kSectorSize);
    }
  }
  return -1;
}

std::string FooterProblems(const std::string& path) {
  std::vector<uint8_t> file = ReadAll(path);
  if (file.size() < kFooterSize) return "shorter than a footer";
  Footer tail;
  Status s = DecodeFooter(&file[file.size() - kFooterSize], &tail);
  if (s != kOk) return "footer at the end does not decode";
  if (tail.disk_type == DiskType::kFixed) return "";
  Footer copy;
  if (DecodeFooter(file.data(), &copy) != kOk) return "copy at offset 0 does not decode";
  if (std::memcmp(file.data(), &file[file.size() - kFooterSize], kFooterSize) != 0) {
    return "copy at offset 0 differs from the footer";
  }
  return "";
}

std::vector<uint64_t> BlockOffsets(const std::string& path) {
  std::unique_ptr<Image> image;
  Status s =
      Image::Open(vhd_env::DefaultEnv(), path, FileAccess::kReadOnly, LockMode::kNone, &image);
  if (s != kOk) {
    ADD_FAILURE() << "open " << path << ": 0x" << std::hex << s;
    throw std::runtime_error("open " + path);
  }
  std::vector<uint64_t> offsets;
  for (uint32_t b = 0; b < image->block_count(); ++b) {
    uint32_t e = ImageBlocks(*image).BlockEntry(b);
    offsets.push_back(e == kUnallocatedBlock ? UINT64_MAX : uint64_t{e} * kSectorSize);
  }
  return offsets;
}

void CopyFiles(const std::string& from, const std::string& to,
               const std::vector<std::string>& names) {
  for (const std::string& name : names) WriteAll(to + "/" + name, ReadAll(from + "/" + name));
}

}  // namespace vhd_test
