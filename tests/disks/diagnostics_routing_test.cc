// Where the built libKTVHD writes its diagnostic lines as KTVHD_DIAGNOSTICS
// asks (ktvhd.h): by default to the debugger output and standard output,
// "stderr" to the debugger output and standard error, "off" nowhere; any
// other value is the default. The failed call's result and last error are
// the same whatever the route.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ktvhd.h"
#include "ktvhd_test/scratch_dir.h"
#include "test_support.h"

namespace disks_test {
namespace {

// What reaches standard error (file descriptor 2) while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    fflush(stderr);
    char name[] = "/tmp/ktvhd-vdisk-stderr-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~StandardErrorCapture() { Finish(); }
  std::string Finish() {
    if (saved_ < 0) return text_;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    lseek(file_, 0, SEEK_SET);
    char chunk[4096];
    ssize_t got;
    while ((got = read(file_, chunk, sizeof chunk)) > 0)
      text_.append(chunk, static_cast<size_t>(got));
    close(file_);
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// KTVHD_DIAGNOSTICS set (or unset, for nullptr) while it lives.
class RouteSetting {
 public:
  explicit RouteSetting(const char* value) {
    if (const char* old = getenv("KTVHD_DIAGNOSTICS")) saved_ = old, had_ = true;
    if (value == nullptr) {
      unsetenv("KTVHD_DIAGNOSTICS");
    } else {
      setenv("KTVHD_DIAGNOSTICS", value, 1);
    }
  }
  ~RouteSetting() {
    if (had_) {
      setenv("KTVHD_DIAGNOSTICS", saved_.c_str(), 1);
    } else {
      unsetenv("KTVHD_DIAGNOSTICS");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

struct Seen {
  int32_t result;
  uint32_t lastError;
  std::string standardOutput;
  std::string standardError;
  std::vector<std::u16string> debugLines;
};

// A failed identifier read of a missing disk, with every channel captured.
Seen FailedCall(const char* route, const ktvhd_test::WString& missing) {
  RouteSetting setting(route);
  StandardErrorCapture standardError;
  OutputCapture capture;
  Seen seen{};
  GUID id{};
  SetLastError(0);
  seen.result = KTVHD_GetGUID(missing.c_str(), &id);
  seen.lastError = GetLastError();
  seen.standardOutput = capture.Finish();
  seen.debugLines = capture.debugLines();
  seen.standardError = standardError.Finish();
  return seen;
}

TEST(DiagnosticsRoutingTest, TheVariableSendsTheLinesToStandardErrorOrNowhere) {
  ktvhd_test::ScratchDir dir;
  const ktvhd_test::WString missing = dir.Wide("missing.vhd");
  const Seen plain = FailedCall(nullptr, missing);
  ASSERT_EQ(0, plain.result);
  ASSERT_EQ(2u, plain.lastError);
  ASSERT_EQ(2u, plain.debugLines.size());
  const std::string text = AsStandardOutput(plain.debugLines);
  EXPECT_EQ(text, plain.standardOutput);
  EXPECT_EQ("", plain.standardError);

  enum Where { kNone, kDebugAndOut, kDebugAndError };
  const struct {
    const char* value;
    Where where;
  } cases[] = {
      {"", kDebugAndOut},          {"stdout", kDebugAndOut},
      {"stderr", kDebugAndError},  {"off", kNone},
      {"STDERR", kDebugAndOut},    {"stderr ", kDebugAndOut},
      {"something", kDebugAndOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("KTVHD_DIAGNOSTICS=\"") + c.value + "\"");
    const Seen seen = FailedCall(c.value, missing);
    EXPECT_EQ(0, seen.result);
    EXPECT_EQ(2u, seen.lastError);
    EXPECT_EQ(c.where == kNone ? std::vector<std::u16string>() : plain.debugLines, seen.debugLines);
    EXPECT_EQ(c.where == kDebugAndOut ? text : "", seen.standardOutput);
    EXPECT_EQ(c.where == kDebugAndError ? text : "", seen.standardError);
  }
}

}  // namespace
}  // namespace disks_test
