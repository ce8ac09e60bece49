// What ktvhd.h promises of calls from several threads at once: separate
// disks and links each behave as alone, calls on one disk see it whole or
// are refused with 32 (ERROR_SHARING_VIOLATION) while another thread holds
// it for writing, and each thread reads its own last error.
#include <gtest/gtest.h>
#include <ktvhd.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ktvhd_test/scratch_dir.h"

namespace {

using ktvhd_test::ScratchDir;
using ktvhd_test::WString;

constexpr int kThreads = 8;
constexpr int kRounds = 6;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kSharingViolation = 32;

GUID NumberedId(int thread, int round) {
  GUID id{};
  id.Data1 = 0x1000u + static_cast<uint32_t>(thread);
  id.Data2 = static_cast<uint16_t>(round + 1);
  id.Data4[7] = 0x5A;
  return id;
}

// Runs body(thread) on kThreads threads started together.
template <typename Body>
void OnThreads(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
}

TEST(ThreadsTest, SeparateDisksAndLinksOnSeparateThreadsEachBehaveAsAlone) {
  ScratchDir dir;
  std::vector<std::string> failures(kThreads);
  OnThreads([&](int t) {
    const std::string n = std::to_string(t);
    const WString disk = dir.Wide("disk" + n + ".vhd");
    const WString child = dir.Wide("child" + n + ".vhd");
    const WString link = dir.Wide("disk" + n + ".ktl");
    std::string& failure = failures[t];
    if (KTVHD_Create(nullptr, disk.c_str(), 4) != 1) failure += "create; ";
    if (MakeLink(link.c_str(), disk.c_str(), 0) != 1) failure += "link; ";
    if (KTVHD_Create(link.c_str(), child.c_str(), 0) != 1) failure += "child; ";
    for (int round = 0; round < kRounds; ++round) {
      const GUID written = NumberedId(t, round);
      GUID read{};
      if (KTVHD_SetGUID(disk.c_str(), &written) != 1 || KTVHD_GetGUID(disk.c_str(), &read) != 1 ||
          memcmp(&read, &written, sizeof(read)) != 0) {
        failure += "identifier round " + std::to_string(round) + "; ";
      }
      CStringW parent;
      if (KTVHD_GetParentPath(child.c_str(), parent) != 1 || !(parent == CStringW(disk.c_str()))) {
        failure += "parent round " + std::to_string(round) + "; ";
      }
      KTVHD_WCHAR buffer[264] = {};
      if (KTVHD_ReparseLink(link.c_str(), buffer) != 1 || disk != buffer) {
        failure += "resolve round " + std::to_string(round) + "; ";
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
}

TEST(ThreadsTest, CallsOnOneDiskSeeItWholeOrAreRefusedWithASharingViolation) {
  ScratchDir dir;
  const WString disk = dir.Wide("shared.vhd");
  ASSERT_EQ(1, KTVHD_Create(nullptr, disk.c_str(), 4));
  GUID created{};
  ASSERT_EQ(1, KTVHD_GetGUID(disk.c_str(), &created));
  // Whole: the creation's identifier or one a writer wrote.
  auto whole = [&](const GUID& id) {
    return memcmp(&id, &created, sizeof(id)) == 0 ||
           (id.Data1 >= 0x1000u && id.Data1 < 0x1000u + kThreads && id.Data2 >= 1 && id.Data2 <= kRounds &&
            id.Data4[7] == 0x5A);
  };
  std::vector<std::string> failures(kThreads);
  std::atomic<int> writes{0};
  OnThreads([&](int t) {
    std::string& failure = failures[t];
    for (int round = 0; round < kRounds; ++round) {
      if (t % 2 == 0) {
        const GUID written = NumberedId(t, round);
        if (KTVHD_SetGUID(disk.c_str(), &written) == 1) {
          ++writes;
        } else if (GetLastError() != kSharingViolation) {
          failure += "set: last error " + std::to_string(GetLastError()) + "; ";
        }
      } else {
        GUID read{};
        if (KTVHD_GetGUID(disk.c_str(), &read) == 1) {
          if (!whole(read)) failure += "a torn identifier; ";
        } else if (GetLastError() != kSharingViolation) {
          failure += "get: last error " + std::to_string(GetLastError()) + "; ";
        }
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
  EXPECT_GT(writes.load(), 0);
  // The disk is whole afterwards and carries one of the identifiers written.
  GUID last{};
  ASSERT_EQ(1, KTVHD_GetGUID(disk.c_str(), &last));
  EXPECT_TRUE(whole(last));
  EXPECT_NE(0, memcmp(&last, &created, sizeof(last)));
}

TEST(ThreadsTest, EachThreadReadsTheLastErrorOfItsOwnCalls) {
  ScratchDir dir;
  const WString missing = dir.Wide("missing.vhd");
  std::vector<std::string> failures(kThreads);
  OnThreads([&](int t) {
    const WString text = dir.Wide("text" + std::to_string(t) + ".txt");
    std::string& failure = failures[t];
    for (int round = 0; round < kRounds * 4; ++round) {
      if (t % 2 == 0) {
        // Fails with 2 on this thread...
        GUID id{};
        SetLastError(0);
        if (KTVHD_GetGUID(missing.c_str(), &id) != 0 || GetLastError() != kFileNotFound) {
          failure += "missing disk: last error " + std::to_string(GetLastError()) + "; ";
        }
      } else {
        // ...while success leaves 0 on this one.
        SetLastError(77);
        if (Echo(text.c_str(), u"x", 1) != 1 || GetLastError() != 0) {
          failure += "echo: last error " + std::to_string(GetLastError()) + "; ";
        }
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
}

}  // namespace
