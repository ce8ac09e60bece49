// The POSIX base's errno -> platform error table, and its agreement with
// the engine's own (vhd::StatusFromErrno, tested on both faces in
// tests/vhd/status_test.cc): a failure reads the same whether the base or
// the engine's environment met it.
#include <errno.h>
#include <gtest/gtest.h>

#include "base/win32_error.h"
#include "vhd/status.h"

namespace base_test {
namespace {

TEST(ErrorFromErrnoTest, MapsEachErrnoToThePlatformsNumber) {
  const struct {
    int err;
    DWORD expected;
  } cases[] = {
      {0, 0},           {ENOENT, 2},   {EACCES, 5},       {EPERM, 5},
      {EISDIR, 5},      {EEXIST, 80},  {ENOSPC, 112},     {ENAMETOOLONG, 206},
      {ENOTDIR, 267},   {EBUSY, 170},  {EROFS, 19},       {EIO, 1117},
      {EMFILE, 4},      {ENFILE, 4},   {ENOMEM, 8},       {EINVAL, 87},
      {ENOTEMPTY, 145}, {ELOOP, 1921}, {ENOTSUP, 50},     {EXDEV, 17},
      {EAGAIN, 33},     {EBADF, 6},    {EFBIG, 112},      {ETXTBSY, 170},
      {EOPNOTSUPP, 50}, {ENOSYS, 50},  {EWOULDBLOCK, 33}, {EFAULT, 998},
      {ENXIO, 55},      {ENODEV, 55},  {ETIMEDOUT, 1460}, {EINTR, 995},
      {EMLINK, 1142},   {EPIPE, 109},  {ERANGE, 534},     {EOVERFLOW, 534},
      {EDOM, 31},
#ifdef EDQUOT  // not in the Windows C runtime
      {EDQUOT, 112},
#endif
#ifdef EHOSTDOWN
      {EHOSTDOWN, 31},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, base::ErrorFromErrno(c.err)) << "errno " << c.err;
  }
}

TEST(ErrorFromErrnoTest, AgreesWithTheEnginesTableForEveryErrno) {
  for (int err = 0; err < 4096; ++err) {
    EXPECT_EQ(base::ErrorFromErrno(err), vhd::StatusCode(vhd::StatusFromErrno(err)))
        << "errno " << err;
  }
}

}  // namespace
}  // namespace base_test
