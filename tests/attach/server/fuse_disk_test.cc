// The attachment server's FUSE side over the served disk, without a mount:
// requests as the kernel sends them handed to FuseDisk::Serve, over the
// disk the attacher's descriptors hold, and the runs a read reply is
// spliced from.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_backend.h"
#include "fuse_disk.h"
#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "ktvhd_test/scratch_dir.h"

namespace {

using attach::DiskBackend;
using attach::FileExtent;
using attach::FuseDisk;
using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;
using vhd_test::ReadThrough;

constexpr uint64_t kMiB = 1ull << 20;

// base: 8 MiB dynamic, data at [2 MiB, 3 MiB); child: data at
// [5 MiB, 5 MiB + 4 KiB); the child attached as the attacher does it, by
// descriptors it opened.
class AttachedChain {
 public:
  explicit AttachedChain(bool read_only) {
    vhd_test::MakeDisk(base_, 8 * kMiB);
    vhd_test::WriteThrough(base_, 2 * kMiB, Pattern(kMiB, 1));
    vhd_test::MakeChild(child_, base_);
    vhd_test::WriteThrough(child_, 5 * kMiB, Pattern(4096, 2));
    fds_.push_back(open(child_.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    fds_.push_back(open(base_.c_str(), O_RDONLY | O_CLOEXEC));
    DWORD error = 0;
    backend_ = DiskBackend::OpenVhd(fds_, {child_, base_}, read_only, &error);
    EXPECT_NE(backend_, nullptr) << "error " << error;
  }
  ~AttachedChain() {
    backend_.reset();
    for (int fd : fds_) close(fd);
  }

  DiskBackend& backend() { return *backend_; }
  // Closes the disk, so that what it wrote can be read through the engine.
  void Close() { backend_.reset(); }
  const std::string& base() const { return base_; }
  const std::string& child() const { return child_; }
  int fd(size_t level) const { return fds_[level]; }

 private:
  ScratchDir dir_;
  std::string base_ = dir_ / "base.vhd";
  std::string child_ = dir_ / "child.vhd";
  std::vector<int> fds_;
  std::unique_ptr<DiskBackend> backend_;
};

// Requests to one FuseDisk, as its workers and rings hand them over.
class Requests {
 public:
  Requests(DiskBackend& backend, bool read_only)
      : fuse_(&backend, nullptr, Settings(read_only)), out_(fuse_.max_request()) {}

  long Read(uint64_t offset, uint32_t size, std::vector<uint8_t>* bytes) {
    fuse_read_in in;
    memset(&in, 0, sizeof(in));
    in.offset = offset;
    in.size = size;
    const long result = Send(FUSE_READ, &in, sizeof(in));
    if (result >= 0) bytes->assign(out_.begin(), out_.begin() + result);
    return result;
  }
  // The bytes the reply says were written, or the negative errno.
  long Write(uint64_t offset, const std::vector<uint8_t>& bytes) {
    fuse_write_in in;
    memset(&in, 0, sizeof(in));
    in.offset = offset;
    in.size = static_cast<uint32_t>(bytes.size());
    const long result = Send(FUSE_WRITE, &in, sizeof(in), bytes.data(), bytes.size());
    if (result < 0) return result;
    EXPECT_EQ(result, static_cast<long>(sizeof(fuse_write_out)));
    fuse_write_out reply;
    memcpy(&reply, out_.data(), sizeof(reply));
    return reply.size;
  }
  long Fallocate(uint32_t mode, uint64_t offset, uint64_t length) {
    fuse_fallocate_in in;
    memset(&in, 0, sizeof(in));
    in.offset = offset;
    in.length = length;
    in.mode = mode;
    return Send(FUSE_FALLOCATE, &in, sizeof(in));
  }
  long Fsync() {
    fuse_fsync_in in;
    memset(&in, 0, sizeof(in));
    return Send(FUSE_FSYNC, &in, sizeof(in));
  }
  long Open(uint32_t flags) {
    fuse_open_in in;
    memset(&in, 0, sizeof(in));
    in.flags = flags;
    return Send(FUSE_OPEN, &in, sizeof(in));
  }

 private:
  static FuseDisk::Settings Settings(bool read_only) {
    FuseDisk::Settings settings;
    settings.read_only = read_only;
    return settings;
  }
  long Send(uint32_t opcode, const void* arg, size_t arg_size, const void* data = nullptr,
            size_t data_size = 0) {
    fuse_in_header in;
    memset(&in, 0, sizeof(in));
    in.opcode = opcode;
    in.unique = ++unique_;
    in.nodeid = FUSE_ROOT_ID;
    in.len = static_cast<uint32_t>(sizeof(in) + arg_size + data_size);
    return fuse_.Serve(in, static_cast<const char*>(arg), arg_size, static_cast<const char*>(data),
                       data_size, out_.data());
  }

  FuseDisk fuse_;
  std::vector<char> out_;
  uint64_t unique_ = 0;
};

std::vector<uint8_t> Zeros(size_t size) { return std::vector<uint8_t>(size, 0); }

// The loop device sends a discard as PUNCH_HOLE and write-zeroes as
// ZERO_RANGE: either way the child reads zeros where its parent had data,
// the bytes beside the range stay, and the parent is untouched.
TEST(FuseDiskServe, DiscardAndWriteZeroesHideTheParentsData) {
  for (const uint32_t mode : {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE,
                              FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE}) {
    SCOPED_TRACE(mode);
    AttachedChain disk(false);
    const std::vector<uint8_t> base_before = vhd_test::ReadAll(disk.base());
    {
      Requests requests(disk.backend(), false);
      ASSERT_EQ(requests.Fallocate(mode, 2 * kMiB + 4096, 64 * 1024), 0);
      std::vector<uint8_t> bytes;
      ASSERT_EQ(requests.Read(2 * kMiB, 72 * 1024, &bytes), 72 * 1024);
      std::vector<uint8_t> expected = Pattern(kMiB, 1);
      expected.resize(72 * 1024);
      std::fill(expected.begin() + 4096, expected.begin() + 68 * 1024, 0);
      EXPECT_TRUE(bytes == expected);
      // Plain preallocation means nothing for a disk.
      EXPECT_EQ(requests.Fallocate(0, 0, 4096), -EOPNOTSUPP);
    }
    disk.Close();
    EXPECT_EQ(ReadThrough(disk.child(), 2 * kMiB + 4096, 64 * 1024), Zeros(64 * 1024));
    EXPECT_TRUE(vhd_test::ReadAll(disk.base()) == base_before);
  }
}

TEST(FuseDiskServe, WritesReadBackAndTheDiskEndsWhereItsSizeDoes) {
  AttachedChain disk(false);
  const std::vector<uint8_t> data = Pattern(8192, 3);
  {
    Requests requests(disk.backend(), false);
    ASSERT_EQ(requests.Write(kMiB + 512, data), 8192);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(requests.Read(kMiB + 512, 8192, &bytes), 8192);
    EXPECT_EQ(bytes, data);
    EXPECT_EQ(requests.Fsync(), 0);
    EXPECT_EQ(requests.Write(8 * kMiB - 512, data), -ENOSPC);
    EXPECT_EQ(requests.Read(8 * kMiB, 4096, &bytes), 0);
    ASSERT_EQ(requests.Read(8 * kMiB - 512, 4096, &bytes), 512);
    EXPECT_EQ(requests.Fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * kMiB, 4096), 0);
  }
  disk.Close();
  EXPECT_EQ(ReadThrough(disk.child(), kMiB + 512, 8192), data);
}

// A read-only attachment refuses changes with EROFS, the block device's
// answer, whether the FUSE side refuses them or the disk under it does.
TEST(FuseDiskServe, ReadOnlyDiskRefusesChangesWithErofs) {
  for (const bool fuse_read_only : {true, false}) {
    SCOPED_TRACE(fuse_read_only ? "refused by FUSE" : "refused by the disk");
    AttachedChain disk(true);
    Requests requests(disk.backend(), fuse_read_only);
    EXPECT_EQ(requests.Write(0, Pattern(4096, 4)), -EROFS);
    EXPECT_EQ(requests.Fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 5 * kMiB, 4096),
              -EROFS);
    EXPECT_EQ(requests.Fallocate(FALLOC_FL_ZERO_RANGE, 5 * kMiB, 4096), -EROFS);
    EXPECT_EQ(requests.Fsync(), 0);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(requests.Read(5 * kMiB, 4096, &bytes), 4096);
    EXPECT_EQ(bytes, Pattern(4096, 2));
    if (fuse_read_only) {
      EXPECT_EQ(requests.Open(O_RDWR), -EROFS);
      EXPECT_GT(requests.Open(O_RDONLY), 0);
    }
  }
}

// A read reply is spliced from the attacher's own descriptor of the level
// that holds the run, at the offset where the bytes lie.
TEST(FuseDiskServe, SplicedReadsComeFromTheAttachersDescriptorOfTheLevel) {
  AttachedChain disk(true);
  const struct {
    uint64_t offset;
    size_t length;
    size_t level;
    std::vector<uint8_t> bytes;
  } runs[] = {{5 * kMiB, 4096, 0, Pattern(4096, 2)}, {2 * kMiB, 65536, 1, Pattern(kMiB, 1)}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.level);
    FileExtent extent;
    ASSERT_TRUE(disk.backend().MapForRead(r.offset, r.length, &extent));
    EXPECT_EQ(extent.fd, disk.fd(r.level));
    std::vector<uint8_t> bytes(r.length);
    ASSERT_EQ(pread(extent.fd, bytes.data(), r.length, static_cast<off_t>(extent.offset)),
              static_cast<ssize_t>(r.length));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.bytes.begin()));
  }
  FileExtent extent;
  EXPECT_FALSE(disk.backend().MapForRead(0, 4096, &extent));  // zeros: Read is as fast

  ScratchDir dir;
  vhd_test::WriteAll(dir / "disk.raw", Pattern(kMiB, 5));
  const int fd = open((dir / "disk.raw").c_str(), O_RDONLY | O_CLOEXEC);
  int err = 0;
  std::unique_ptr<DiskBackend> raw = DiskBackend::OpenRaw(fd, true, &err);
  ASSERT_NE(raw, nullptr) << err;
  ASSERT_TRUE(raw->MapForRead(4096, 8192, &extent));
  EXPECT_EQ(extent.fd, fd);
  EXPECT_EQ(extent.offset, 4096u);
  raw.reset();
  close(fd);
}

}  // namespace
