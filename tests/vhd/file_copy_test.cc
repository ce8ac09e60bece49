// File::CopyRangeFrom over the platform's environment (the system's copy
// where it can, a buffer where it cannot) and over the fault-injecting
// double (a copy is writes a fault can fall between).
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "vhd_test/fault_injection.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_env/default_env.h"

namespace vhd_test {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;

namespace {

using namespace vhd;

constexpr uint64_t kMiB = 1ull << 20;

std::unique_ptr<File> OpenFile(Env& env, const std::string& path,
                               FileAccess access = FileAccess::kReadWrite) {
  std::unique_ptr<File> file;
  EXPECT_EQ(env.Open(path, access, &file), kOk) << path;
  return file;
}

// What the destination must hold after copying source[from, from + size)
// to offset: its old bytes with the copied ones laid over them.
std::vector<uint8_t> Expected(std::vector<uint8_t> destination, const std::vector<uint8_t>& source,
                              uint64_t from, uint64_t offset, uint64_t size) {
  if (destination.size() < offset + size) destination.resize(offset + size, 0);
  std::memcpy(destination.data() + offset, source.data() + from, size);
  return destination;
}

#ifndef _WIN32
// A folder on another file system than the scratch folder, or "".
std::string OtherFileSystemFolder(const std::string& scratch) {
  struct stat here, shm;
  if (stat(scratch.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0) return "";
  return here.st_dev != shm.st_dev ? "/dev/shm" : "";
}
#endif

TEST(FileCopy, CopiesTheRangeAndNothingElse) {
  // Ranges that are not whole pages or whole buffer pieces, a destination
  // that grows, and sources the system cannot copy from.
  ScratchDir dir;
  const std::string source_path = dir / "source", target_path = dir / "target";
  const std::vector<uint8_t> source_bytes = Pattern(3 * kMiB + 1024, 1);
  const std::vector<uint8_t> target_bytes = Pattern(kMiB, 2);
  struct Case {
    const char* what;
    std::string source;   // "" : the target itself
    bool through_double;  // the source opened through the fault double: no descriptor
    uint64_t from, offset, size;
  };
  std::vector<Case> cases = {
      {"into another file, growing it", source_path, false, 1000, 4096, 2 * kMiB + 7},
      {"within one file", "", false, 0, kMiB + 512, 300000},
      {"from a file with no descriptor", source_path, true, 512, 100, kMiB + 3},
      {"nothing", source_path, false, 0, 0, 0},
  };
#ifndef _WIN32
  const std::string other = OtherFileSystemFolder(dir.path());
  std::string other_source;
  if (!other.empty()) {
    other_source = other + "/ktvhd-file-copy-" + std::to_string(getpid());
    WriteAll(other_source, source_bytes);
    cases.push_back({"from another file system", other_source, false, 4096, 0, 3 * kMiB - 4096});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(source_path, source_bytes);
    WriteAll(target_path, target_bytes);
    FaultInjectingEnv double_env(vhd_env::DefaultEnv());
    std::unique_ptr<File> target = OpenFile(vhd_env::DefaultEnv(), target_path);
    std::unique_ptr<File> source;
    if (!c.source.empty()) {
      source = OpenFile(c.through_double ? static_cast<Env&>(double_env) : vhd_env::DefaultEnv(),
                        c.source, FileAccess::kReadOnly);
    }
    ASSERT_TRUE(target != nullptr);
    File& from = source ? *source : *target;
    EXPECT_EQ(target->CopyRangeFrom(from, c.from, c.offset, c.size), kOk);
    target.reset();
    const std::vector<uint8_t>& copied = c.source.empty() ? target_bytes : source_bytes;
    EXPECT_TRUE(ReadAll(target_path) == Expected(target_bytes, copied, c.from, c.offset, c.size));
  }
#ifndef _WIN32
  if (!other_source.empty()) unlink(other_source.c_str());
#endif
}

TEST(FileCopy, FailsAsReadingAndWritingWould) {
  ScratchDir dir;
  const std::string source_path = dir / "source", target_path = dir / "target";
  WriteAll(source_path, Pattern(kMiB, 1));
  WriteAll(target_path, Pattern(kMiB, 2));
  std::unique_ptr<File> source =
      OpenFile(vhd_env::DefaultEnv(), source_path, FileAccess::kReadOnly);
  {
    std::unique_ptr<File> target = OpenFile(vhd_env::DefaultEnv(), target_path);
    EXPECT_EQ(target->CopyRangeFrom(*source, kMiB - 4096, 0, 8192), vhd::kHandleEof)
        << "the source ends first";
  }
  std::unique_ptr<File> read_only =
      OpenFile(vhd_env::DefaultEnv(), target_path, FileAccess::kReadOnly);
  const std::vector<uint8_t> bytes = Pattern(4096, 3);
  const Status refused = read_only->WriteAt(0, bytes.data(), bytes.size());
  ASSERT_NE(refused, kOk);
  EXPECT_EQ(read_only->CopyRangeFrom(*source, 0, 0, 4096), refused) << "a read-only target";
  // Of the range cut short only its part may have changed, as after a
  // failed write.
  const std::vector<uint8_t> now = ReadAll(target_path), before = Pattern(kMiB, 2);
  ASSERT_EQ(now.size(), before.size());
  EXPECT_TRUE(std::equal(now.begin() + 8192, now.end(), before.begin() + 8192));
}

TEST(FileCopy, TheFaultDoubleCanCutACopyInTheMiddle) {
  // Power lost during a copy leaves part of the range written: the double
  // makes a copy its first half and then the rest, two writes a cut can
  // fall between.
  ScratchDir dir;
  const std::string source_path = dir / "source", target_path = dir / "target";
  const std::vector<uint8_t> source_bytes = Pattern(kMiB, 1), target_bytes = Pattern(kMiB, 2);
  WriteAll(source_path, source_bytes);
  WriteAll(target_path, target_bytes);
  FaultInjectingEnv fs(vhd_env::DefaultEnv());
  std::unique_ptr<File> source = OpenFile(fs, source_path, FileAccess::kReadOnly);
  std::unique_ptr<File> target = OpenFile(fs, target_path);
  fs.CutAt(fs.mutation_count() + 2, CutMode::kKeepAllUnsynced);
  EXPECT_EQ(target->CopyRangeFrom(*source, 0, 0, kMiB), vhd::kIoDevice);
  EXPECT_EQ(fs.mutation_count(), 2u);
  target.reset();
  EXPECT_TRUE(ReadAll(target_path) == Expected(target_bytes, source_bytes, 0, 0, kMiB / 2));
}

}  // namespace
}  // namespace vhd_test
