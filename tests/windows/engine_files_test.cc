// The engine's Win32 environment on what only Windows names: devices, drive
// paths in either separator, and the final path an image reports.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>

#include <memory>
#include <string>

#include "vhd_test/engine_helpers.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace {

using namespace vhd;
using ktvhd_test::ScratchDir;

Status OpenForReading(const std::string& path, std::unique_ptr<Chain>* chain) {
  return Chain::Open(vhd_env::DefaultEnv(), path, ChainOpenOptions(), chain);
}

TEST(EngineFiles, ADeviceIsNoDisk) {
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(OpenForReading("NUL", &chain), vhd::kNotVirtualDisk);
  EXPECT_EQ(chain, nullptr);
}

TEST(EngineFiles, ForwardSlashesNameTheSameDiskAndItsPathIsTheFinalOne) {
  ScratchDir dir;
  vhd_test::MakeDisk(dir / "disk.vhd", 4ull << 20);
  std::string forward = dir.path() + "/./disk.vhd";
  std::unique_ptr<Chain> chain;
  ASSERT_EQ(OpenForReading(forward, &chain), kOk);
  EXPECT_EQ(chain->level(0).path(), dir / "disk.vhd");
}

TEST(EngineFiles, CreationNeverReplacesAndLeavesNothingBehind) {
  ScratchDir dir;
  std::string disk = dir / "disk.vhd";
  vhd_test::MakeDisk(disk, 4ull << 20);
  ChainCreateOptions o;
  o.virtual_size = 8ull << 20;
  std::unique_ptr<Chain> chain;
  EXPECT_EQ(Chain::Create(vhd_env::DefaultEnv(), disk, o, &chain), vhd::kFileExists);
  ASSERT_EQ(OpenForReading(disk, &chain), kOk);
  EXPECT_EQ(chain->virtual_size(), 4ull << 20);
  chain.reset();
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir.wide_path() + L"\\*").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  int names = 0;
  do {
    std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") ++names;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  EXPECT_EQ(names, 1);
}

}  // namespace
