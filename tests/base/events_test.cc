// Events, waiting, and how an asynchronous call's OVERLAPPED ends, as a
// caller of the platform sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/overlapped.h"
#include "ktvhd_platform.h"

namespace {

// An event handle closed at the end of the scope.
class Event {
 public:
  Event(bool manual_reset, bool signalled)
      : handle_(CreateEventW(nullptr, manual_reset, signalled, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

TEST(Events, ManualResetStaysSetAutoResetLetsOneWaiterThrough) {
  Event manual(true, false);
  Event automatic(false, true);
  ASSERT_NE(manual.get(), nullptr);
  ASSERT_NE(automatic.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(SetEvent(manual.get()), TRUE);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), INFINITE), WAIT_OBJECT_0) << "still set";
  EXPECT_EQ(ResetEvent(manual.get()), TRUE);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 20), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0) << "created set";
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT) << "reset by the wait";
}

TEST(Events, AWaiterWakesWhenAnotherThreadSetsTheEvent) {
  Event event(false, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(event.get());
  });
  EXPECT_EQ(WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0);
  setter.join();
}

TEST(Events, RefusesNamesAndHandlesThatAreNoEvents) {
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  const HANDLE forged = reinterpret_cast<HANDLE>(0x7777);
  for (auto call :
       {+[](HANDLE h) { return SetEvent(h); }, +[](HANDLE h) { return ResetEvent(h); }}) {
    SetLastError(0);
    EXPECT_EQ(call(forged), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(forged, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(CloseHandle(closed), TRUE);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
}

TEST(Overlapped, PendingUntilCompletedThenTheResult) {
  Event event(true, true);
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  ASSERT_TRUE(base::BeginOverlapped(&overlapped));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT) << "the start resets the event";
  EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
  DWORD bytes = 7;
  SetLastError(0);
  EXPECT_EQ(GetOverlappedResult(nullptr, &overlapped, &bytes, FALSE), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    base::CompleteOverlapped(&overlapped, ERROR_VHD_INVALID_TYPE);
  });
  SetLastError(0);
  EXPECT_EQ(GetOverlappedResult(nullptr, &overlapped, &bytes, TRUE), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_VHD_INVALID_TYPE);
  EXPECT_EQ(bytes, 0u);
  worker.join();
  EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);

  // A result that happens to share STATUS_PENDING's number is no pending
  // call, and success is TRUE.
  for (DWORD code : {DWORD{STATUS_PENDING}, DWORD{ERROR_SUCCESS}}) {
    ASSERT_TRUE(base::BeginOverlapped(&overlapped));
    base::CompleteOverlapped(&overlapped, code);
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped)) << code;
    SetLastError(0);
    EXPECT_EQ(GetOverlappedResult(nullptr, &overlapped, &bytes, TRUE), code == ERROR_SUCCESS)
        << code;
    EXPECT_EQ(GetLastError(), code) << code;
  }
}

TEST(Overlapped, WithoutAnEventNothingCanBeWaitedFor) {
  OVERLAPPED overlapped = {};
  EXPECT_FALSE(base::BeginOverlapped(&overlapped));
  overlapped.Internal = STATUS_PENDING;
  DWORD bytes = 0;
  SetLastError(0);
  EXPECT_EQ(GetOverlappedResult(nullptr, &overlapped, &bytes, TRUE), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetOverlappedResult(nullptr, nullptr, &bytes, TRUE), FALSE);
  EXPECT_EQ(sizeof(OVERLAPPED), 32u);
}

}  // namespace
