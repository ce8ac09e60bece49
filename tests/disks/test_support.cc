#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "base/utf.h"

namespace disks_test {

std::string Utf8(const std::u16string& text) {
  std::string out;
  if (!base::Utf16ToUtf8(text, &out)) throw std::runtime_error("invalid UTF-16 in a test");
  return out;
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  if (!base::Utf8ToUtf16(text, &out)) throw std::runtime_error("invalid UTF-8 in a test");
  return out;
}

void WriteTextLink(const std::string& linkPath, const std::u16string& target) {
  std::string bytes;
  for (char16_t unit : target) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::ofstream out(linkPath, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write the text link " + linkPath);
}

namespace {

// The debugger output on Linux is the system log at debug priority. This
// program defines syslog, so the library's calls of it (through the C
// library's name, as a test copy's and the sealed library's alike) come
// here: what goes at debug priority while a capture runs is kept, the rest
// passes on. Lines may come from any thread; captures are made one at a time.
std::mutex debugMutex;
std::vector<std::u16string>* capturedLines = nullptr;

}  // namespace

}  // namespace disks_test

extern "C" __attribute__((visibility("default"))) void syslog(int priority, const char* format,
                                                              ...) {
  va_list args;
  va_start(args, format);
  {
    std::lock_guard<std::mutex> lock(disks_test::debugMutex);
    if (disks_test::capturedLines != nullptr && priority == (LOG_USER | LOG_DEBUG)) {
      char text[8192];
      vsnprintf(text, sizeof text, format, args);
      disks_test::capturedLines->push_back(disks_test::Utf16(text));
      va_end(args);
      return;
    }
  }
  vsyslog(priority, format, args);
  va_end(args);
}

namespace disks_test {

OutputCapture::OutputCapture() {
  fflush(stdout);
  char name[] = "/tmp/ktvhd-vdisk-stdout-XXXXXX";
  captureFile_ = mkstemp(name);
  if (captureFile_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  savedStdout_ = dup(STDOUT_FILENO);
  dup2(captureFile_, STDOUT_FILENO);
  std::lock_guard<std::mutex> lock(debugMutex);
  capturedLines = &debug_;
}

OutputCapture::~OutputCapture() { Finish(); }

std::string OutputCapture::Finish() {
  if (finished_) return stdout_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(debugMutex);
    capturedLines = nullptr;
  }
  fflush(stdout);
  dup2(savedStdout_, STDOUT_FILENO);
  close(savedStdout_);
  lseek(captureFile_, 0, SEEK_SET);
  char chunk[4096];
  ssize_t got;
  while ((got = read(captureFile_, chunk, sizeof chunk)) > 0) stdout_.append(chunk, got);
  close(captureFile_);
  return stdout_;
}

std::string AsStandardOutput(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const auto& line : lines) out += Utf8(line) + "\n";
  return out;
}

std::map<int, std::string> OpenFileDescriptors() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  const int listing = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == listing) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = length > 0 ? std::string(target, length) : std::string("?");
  }
  closedir(dir);
  return fds;
}

}  // namespace disks_test
