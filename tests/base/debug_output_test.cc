// The debugger-output channel and its test hook.
#include <gtest/gtest.h>
#include <ktvhd_platform.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_output.h"

namespace base_test {
namespace {

class DebugOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetDebugOutputObserver([this](const std::u16string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(text);
    });
  }
  void TearDown() override { base::SetDebugOutputObserver(nullptr); }
  std::vector<std::u16string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::mutex mutex_;
  std::vector<std::u16string> seen_;
};

TEST_F(DebugOutputTest, TheObserverSeesEachStringAsSentAndTheLastErrorStays) {
  SetLastError(0xC03A0015u);
  OutputDebugStringW(u"[KT-VHD]OpenVirtualDisk(/vm/x.vhd) error(2)");
  OutputDebugStringW(u"\u00e9\xD800 lone surrogate");
  OutputDebugStringW(nullptr);
  EXPECT_EQ(0xC03A0015u, GetLastError());
  const std::vector<std::u16string> expected = {u"[KT-VHD]OpenVirtualDisk(/vm/x.vhd) error(2)",
                                                u"\u00e9\xD800 lone surrogate", u""};
  EXPECT_EQ(expected, Seen());
}

TEST_F(DebugOutputTest, StringsFromEveryThreadArriveWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
        OutputDebugStringW(std::u16string(text.begin(), text.end()).c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::u16string> seen = Seen();
  EXPECT_EQ(200u, seen.size());
  EXPECT_EQ(200u, std::set<std::u16string>(seen.begin(), seen.end()).size());
}

TEST_F(DebugOutputTest, ARemovedObserverIsNeverCalledAgain) {
  auto previous = base::SetDebugOutputObserver(nullptr);
  EXPECT_TRUE(static_cast<bool>(previous)) << "the installed observer is handed back";
  OutputDebugStringW(u"unseen");
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace base_test
