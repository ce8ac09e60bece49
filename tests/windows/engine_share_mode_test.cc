// The engine's opens on Windows take part in the system's share modes: a
// disk open for writing keeps every other writer and every deleter out and
// lets plain readers in; a disk open for reading keeps writers out. Handles
// of one process meet each other's share modes as other processes' do, so
// the openers here are all in the test process. A parent held by a chain
// open for writing is held as a reader.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>

#include <functional>
#include <memory>
#include <string>

#include "vhd_test/engine_helpers.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace {

using namespace vhd;
using ktvhd_test::ScratchDir;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Something that holds a disk open until it is destroyed.
using Holder = std::shared_ptr<void>;

Status OpenChain(const std::string& path, bool writable, Holder* held) {
  ChainOpenOptions o;
  o.writable_levels = writable ? 1 : 0;
  std::unique_ptr<Chain> chain;
  Status s = Chain::Open(vhd_env::DefaultEnv(), path, o, &chain);
  if (s == kOk) *held = std::shared_ptr<Chain>(std::move(chain));
  return s;
}

Status OpenPlain(const std::string& path, DWORD access, Holder* held) {
  HANDLE h = CreateFileW(Wide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Status{GetLastError()};
  *held = std::shared_ptr<void>(h, [](void* p) { CloseHandle(p); });
  return kOk;
}

struct Opener {
  const char* name;
  std::function<Status(const std::string&, Holder*)> open;
};

const Opener kEngineWriter{"engine writer",
                           [](const std::string& p, Holder* h) { return OpenChain(p, true, h); }};
const Opener kEngineReader{"engine reader",
                           [](const std::string& p, Holder* h) { return OpenChain(p, false, h); }};
const Opener kPlainWriter{"CreateFileW writer", [](const std::string& p, Holder* h) {
                            return OpenPlain(p, GENERIC_READ | GENERIC_WRITE, h);
                          }};
const Opener kPlainReader{"CreateFileW reader", [](const std::string& p, Holder* h) {
                            return OpenPlain(p, GENERIC_READ, h);
                          }};
const Opener kDeleter{"DeleteFileW", [](const std::string& p, Holder*) -> Status {
                        return DeleteFileW(Wide(p).c_str()) ? kOk : Status{GetLastError()};
                      }};

TEST(EngineShareModes, WhoMayOpenBesideWhom) {
  struct Case {
    const Opener& holder;
    const Opener& second;
    Status expected;
  } cases[] = {
      {kEngineWriter, kEngineWriter, vhd::kSharingViolation},
      {kEngineWriter, kEngineReader, vhd::kSharingViolation},
      {kEngineWriter, kPlainWriter, vhd::kSharingViolation},
      {kEngineWriter, kDeleter, vhd::kSharingViolation},
      {kEngineWriter, kPlainReader, kOk},
      {kEngineReader, kEngineWriter, vhd::kSharingViolation},
      {kEngineReader, kPlainWriter, vhd::kSharingViolation},
      {kEngineReader, kEngineReader, kOk},
      {kEngineReader, kPlainReader, kOk},
      {kPlainWriter, kEngineWriter, vhd::kSharingViolation},
      {kPlainWriter, kEngineReader, vhd::kSharingViolation},
      {kPlainReader, kEngineWriter, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.second.name) + " beside " + c.holder.name);
    ScratchDir dir;
    std::string disk = dir / "disk.vhd";
    vhd_test::MakeDisk(disk, 4ull << 20);
    Holder first, second;
    ASSERT_EQ(c.holder.open(disk, &first), kOk);
    EXPECT_EQ(c.second.open(disk, &second), c.expected);
    second.reset();
    first.reset();
    // Once the holder is gone, the refused opener gets in.
    EXPECT_EQ(c.second.open(disk, &second), kOk);
  }
}

TEST(EngineShareModes, AChainOpenForWritingHoldsItsParentAsAReader) {
  ScratchDir dir;
  std::string base = dir / "base.vhd", child = dir / "child.vhd";
  vhd_test::MakeDisk(base, 4ull << 20);
  vhd_test::MakeChild(child, base);
  Holder chain, other;
  ASSERT_EQ(kEngineWriter.open(child, &chain), kOk);
  EXPECT_EQ(kPlainWriter.open(base, &other), vhd::kSharingViolation);
  EXPECT_EQ(kEngineWriter.open(base, &other), vhd::kSharingViolation);
  EXPECT_EQ(kEngineReader.open(base, &other), kOk);
}

}  // namespace
