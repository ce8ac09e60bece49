// Share modes between opens of one file, in this process and across
// processes.
#include <errno.h>
#include <gtest/gtest.h>
#include <ktvhd_platform.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "scratch.h"

// POSIX leaves this declaration to the program. The helper process is started with this
// environment.
extern char** environ;

namespace base_test {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads through the standard library, not the platform calls, so no share mode is involved. A file
// that cannot be opened reads as an empty string. The extra parentheses keep the statement from
// being parsed as a function declaration.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The caller owns the returned handle and must close it, because an open left behind would affect
// the share checks that follow.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share,
            DWORD disposition = OPEN_EXISTING) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, 0, nullptr);
}

class ShareModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of the statement, so the seven bytes are
    // written and the file closed before a test opens it.
    std::ofstream(dir_.Join("f")) << "content";
    path_ = dir_.Wide("f");
  }
  ScratchDir dir_;
  std::u16string path_;
};

// Two conditions must both hold: the first open shares what the second asks for, and the second
// shares what the first already holds. In the row W, SR then R, SR the first allows reading, but
// the second does not share the write access in use, so it is refused. Opens without data or
// delete access pass unchecked in either position.
TEST_F(ShareModesTest, ASecondOpenMustFitTheFirstOnesShareModeAndViceVersa) {
  const DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
  const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
  const struct {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},  // first does not share write
      {R, SR | SW, W, SR, true},   // second denies write, which the first does not hold
      {R, SR | SW, W, SR | SW, true},
      {W, SR, R, SR | SW, true},
      {W, SR, R, SR, false},        // second refuses to share the first's write
      {W, 0, R, kShareAll, false},  // Echo's open against any reader
      {R, SR, W, 0, false},         // Echo's open while Cat reads
      {R | W, kShareAll, R | W, kShareAll, true},
      {D, SR, R, kShareAll, true},
      {R, SR, D, kShareAll, false},  // first does not share delete
      {0, 0, R | W, 0, true},        // no data access: no share check at all
      {R | W, 0, 0, 0, true},
      {FILE_READ_ATTRIBUTES, 0, W, 0, true},
  };
  for (const auto& c : cases) {
    HANDLE first = Open(path_, c.first_access, c.first_share);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    SetLastError(0);
    HANDLE second = Open(path_, c.second_access, c.second_share);
    const bool opened = second != INVALID_HANDLE_VALUE;
    EXPECT_EQ(c.second_opens, opened) << std::hex << c.first_access << "/" << c.first_share
                                      << " then " << c.second_access << "/" << c.second_share;
    if (!opened) {
      // Read before the handles are closed, since another platform call could change the last
      // error.
      EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    }
    if (opened) CloseHandle(second);
    CloseHandle(first);
    // Once the first is closed the second always opens.
    second = Open(path_, c.second_access, c.second_share);
    // This also shows that neither a refused open nor a closed one leaves its share mode behind.
    EXPECT_NE(INVALID_HANDLE_VALUE, second);
    CloseHandle(second);
  }
}

// CREATE_ALWAYS empties an existing file, so the share check has to come before the truncation.
// Otherwise a refused writer would still destroy what the reader has open.
TEST_F(ShareModesTest, ARefusedCreateAlwaysDoesNotTruncate) {
  HANDLE reader = Open(path_, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  HANDLE writer = Open(path_, GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  CloseHandle(reader);
  EXPECT_EQ("content", ReadAll(dir_.Join("f")));
}

TEST_F(ShareModesTest, DeletingNeedsEveryOpenToShareDelete) {
  HANDLE without = Open(path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, without);
  EXPECT_FALSE(DeleteFileW(path_.c_str()));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  CloseHandle(without);
  HANDLE with = Open(path_, GENERIC_READ, kShareAll);
  ASSERT_NE(INVALID_HANDLE_VALUE, with);
  // The delete succeeds with the handle still open, because that open shares delete. The name is
  // looked up after the handle is closed, so the test does not settle at which of the two moments
  // it disappears.
  EXPECT_TRUE(DeleteFileW(path_.c_str()));
  CloseHandle(with);
  struct stat st;
  EXPECT_NE(0, stat(dir_.Join("f").c_str(), &st));
}

TEST_F(ShareModesTest, TheBookkeepingLeavesTheFileItselfUnchanged) {
  HANDLE a = Open(path_, GENERIC_READ | GENERIC_WRITE, kShareAll);
  HANDLE b = Open(path_, GENERIC_READ, kShareAll);
  ASSERT_NE(INVALID_HANDLE_VALUE, a);
  ASSERT_NE(INVALID_HANDLE_VALUE, b);
  struct stat st;
  ASSERT_EQ(0, stat(dir_.Join("f").c_str(), &st));
  // The size is checked while both opens are in force and the content after both are closed, so a
  // trace left in the file at either stage would show.
  EXPECT_EQ(7, st.st_size);
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ("content", ReadAll(dir_.Join("f")));
}

// The helper process holding (or trying) an open of the same file.
class Holder {
 public:
  // Starts the helper with its standard input and output on two pipes. If a pipe or the start
  // fails, pid_ stays or becomes -1 and started() reports it, since a constructor has no return
  // value.
  Holder(const std::string& path, DWORD access, DWORD share) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child must not keep the parent's ends. With its own copy of the write end it would never
    // see end of file on its input, and Release would wait forever.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char access_text[16], share_text[16];
    // Plain hexadecimal without a prefix, because the helper parses both arguments in base 16.
    snprintf(access_text, sizeof(access_text), "%x", access);
    snprintf(share_text, sizeof(share_text), "%x", share);
    const char* argv[] = {KTVHD_BASE_SHARE_HOLDER, path.c_str(), access_text, share_text, nullptr};
    if (posix_spawn(&pid_, KTVHD_BASE_SHARE_HOLDER, &actions, nullptr,
                    const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so that reading the report meets end of file if the
    // helper dies without printing.
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
  }
  ~Holder() { Release(); }

  // The helper's report: "opened 0" or "failed <code>".
  std::string Report() {
    // Blocks until the helper has printed its line, which it does after trying the open. Reading
    // the report is therefore also how a test waits until the other process holds the file. If the
    // helper ends early, the text read so far is returned.
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Lets the helper close its handle and exit.
  void Release() {
    // Closing the pipe is the signal: the helper sees end of file, closes its handle and exits.
    // Waiting for the exit makes sure its open is gone before the test goes on. Each member is
    // reset, so the destructor can call this again after an explicit Release.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status;
      // A signal can interrupt the wait, in which case it is simply repeated.
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST_F(ShareModesTest, AnOpenInAnotherProcessIsHonouredBothWays) {
  {
    Holder other(dir_.Join("f"), GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(other.started());
    // Must come before the opens below; without it they could run before the helper has the file.
    ASSERT_EQ("opened 0", other.Report());
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(path_, GENERIC_WRITE, kShareAll));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    HANDLE reader = Open(path_, GENERIC_READ, kShareAll);
    EXPECT_NE(INVALID_HANDLE_VALUE, reader);
    CloseHandle(reader);
    other.Release();
    HANDLE writer = Open(path_, GENERIC_WRITE, kShareAll);
    EXPECT_NE(INVALID_HANDLE_VALUE, writer) << "the other process's open outlived it";
    CloseHandle(writer);
  }
  HANDLE mine = Open(path_, GENERIC_WRITE, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, mine);
  {
    Holder other(dir_.Join("f"), GENERIC_READ, kShareAll);
    ASSERT_TRUE(other.started());
    // 32 is the platform's sharing violation code. The helper prints it in decimal, and this
    // process cannot ask for another process's last error.
    EXPECT_EQ("failed 32", other.Report());
  }
  CloseHandle(mine);
  Holder after(dir_.Join("f"), GENERIC_READ, kShareAll);
  ASSERT_TRUE(after.started());
  EXPECT_EQ("opened 0", after.Report());
}

}  // namespace
}  // namespace base_test
