// Fixture for the tests that run the disk exports over the scripted service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/handle_table.h"
#include "fake_virtdisk.h"
#include "ktvhd.h"
#include "test_support.h"

namespace disks_test {

inline const GUID kMicrosoftVendor = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

inline bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

inline std::vector<fakevd::ServiceCall> CallsTo(const std::string& function) {
  std::vector<fakevd::ServiceCall> found;
  for (const auto& call : fakevd::Calls())
    if (call.function == function) found.push_back(call);
  return found;
}

inline std::vector<std::string> CalledFunctions() {
  std::vector<std::string> names;
  for (const auto& call : fakevd::Calls()) names.push_back(call.function);
  return names;
}

inline size_t TimesClosed(HANDLE handle) {
  const auto& closed = fakevd::ClosedHandles();
  return static_cast<size_t>(std::count(closed.begin(), closed.end(), handle));
}

// Asserts the lines a call wrote, whole, on both destinations.
inline void ExpectLines(const OutputCapture& capture, const std::vector<std::u16string>& lines) {
  EXPECT_EQ(capture.standardOutput(), AsStandardOutput(lines));
  EXPECT_EQ(capture.debugLines(), lines);
}

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevd::Reset();
    liveHandlesBefore_ = base::LiveHandleCount();
  }

  // Every export gives back what it took: disk handles to the service, file
  // handles to the base platform, and never "closes" a handle it was not given.
  void TearDown() override {
    EXPECT_EQ(fakevd::OpenDiskHandles(), 0u);
    EXPECT_EQ(base::LiveHandleCount(), liveHandlesBefore_);
    EXPECT_EQ(TimesClosed(nullptr), 0u);
    EXPECT_EQ(TimesClosed(INVALID_HANDLE_VALUE), 0u);
  }

  // The one disk handle the service gave out for this test.
  HANDLE OpenedDisk() const {
    const auto opens = CallsTo("OpenVirtualDisk");
    return opens.size() == 1 ? opens[0].handle : nullptr;
  }

  ScratchDir dir_;

 private:
  size_t liveHandlesBefore_ = 0;
};

}  // namespace disks_test
