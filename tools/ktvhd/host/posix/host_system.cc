#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "host/host_system.h"

namespace ktvhd_tool {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string ErrnoText(int err) { return strerror(err); }

bool CanOpenReadWrite(const char* path, std::string* why_not) {
  FileDescriptor fd(open(path, O_RDWR | O_CLOEXEC));
  if (fd.valid()) return true;
  *why_not = std::string(path) + " cannot be opened (" + ErrnoText(errno) + ")";
  return false;
}

}  // namespace

namespace {

// The held lines' file (unlinked; gone with the process), or null.
FILE* held_lines = nullptr;

}  // namespace

FILE* SeparateResultsFromDiagnostics(DiagnosticLines lines) {
  std::fflush(stdout);
  // Close-on-exec: a process the library starts (the attachment server) must
  // not hold the results open, or a reader would wait for it.
  FileDescriptor results(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!results.valid()) return stdout;
  const bool quiet = lines == DiagnosticLines::kHidden;
  FileDescriptor nothing(quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  if (quiet && !nothing.valid()) return stdout;
  FILE* held = lines == DiagnosticLines::kHeld ? std::tmpfile() : nullptr;
  FILE* stream = fdopen(results.get(), "w");
  if (stream == nullptr) {
    if (held != nullptr) std::fclose(held);
    return stdout;
  }
  results.release();
  const int target = quiet ? nothing.get() : held != nullptr ? fileno(held) : STDERR_FILENO;
  if (dup2(target, STDOUT_FILENO) < 0) {
    std::fclose(stream);
    if (held != nullptr) std::fclose(held);
    return stdout;
  }
  held_lines = held;
  return stream;
}

void ShowHeldDiagnostics() {
  if (held_lines == nullptr) return;
  std::fflush(stdout);
  std::rewind(held_lines);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, held_lines)) > 0) {
    std::fwrite(buffer, 1, n, stderr);
  }
  std::fflush(stderr);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::fclose(held_lines);
  held_lines = nullptr;
}

LibraryLinesMuted::LibraryLinesMuted() : saved_output_(-1) {
  std::fflush(stdout);
  FileDescriptor nothing(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!nothing.valid()) return;
  saved_output_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (saved_output_ >= 0 && dup2(nothing.get(), STDOUT_FILENO) < 0) {
    close(saved_output_);
    saved_output_ = -1;
  }
}

LibraryLinesMuted::~LibraryLinesMuted() {
  if (saved_output_ < 0) return;
  std::fflush(stdout);
  dup2(saved_output_, STDOUT_FILENO);
  close(saved_output_);
}

bool IsTerminal(Stream stream) {
  return isatty(stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

bool ColourWanted(Stream stream) {
  if (!IsTerminal(stream)) return false;
  const char* no_colour = getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  const char* term = getenv("TERM");
  return term == nullptr || strcmp(term, "dumb") != 0;
}

std::string AbsolutePath(const std::string& path) {
  std::string joined;
  if (!path.empty() && path[0] == '/') {
    joined = path;
  } else {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return path;
      buffer.resize(buffer.size() * 2);
    }
    joined = std::string(buffer.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

bool IsPathSeparator(char c) { return c == '/'; }

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* folder, std::string* error) {
  const char* base = getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  std::string pattern = JoinPath(base, prefix + "XXXXXX");
  std::vector<char> writable(pattern.begin(), pattern.end());
  writable.push_back('\0');
  if (mkdtemp(writable.data()) == nullptr) {
    *error = "cannot create a folder in " + std::string(base) + " (" + ErrnoText(errno) + ")";
    return false;
  }
  *folder = writable.data();
  return true;
}

bool EnsureFolder(const std::string& folder, std::string* error) {
  if (mkdir(folder.c_str(), 0777) == 0) return true;
  const int err = errno;
  struct stat info;
  if (err == EEXIST && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  *error = "cannot create the folder " + folder + " (" + ErrnoText(err) + ")";
  return false;
}

bool ListFolder(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return false;
  while (const struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(listing);
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool AllocatedOnHost(const std::string& path, uint64_t* bytes) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  // st_blocks counts 512-byte units whatever the file system's block size.
  *bytes = static_cast<uint64_t>(info.st_blocks) * 512;
  return true;
}

std::string UtcTimeText(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts = {};
  if (!(gmtime_r(&time, &parts) != nullptr)) return std::string();
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return std::string();
  return text;
}

std::string ExecutablePath() {
  std::vector<char> path(4096);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return std::string();
  return std::string(path.data(), static_cast<size_t>(length));
}

bool RandomBytes(void* buffer, size_t count) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const ssize_t got = getrandom(bytes, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool AttachmentPossible(std::string* why_not) {
  if (geteuid() != 0) {
    *why_not = "attaching a disk as a block device needs root";
    return false;
  }
  return CanOpenReadWrite("/dev/fuse", why_not) && CanOpenReadWrite("/dev/loop-control", why_not);
}

bool ReadAt(const std::string& path, uint64_t offset, void* data, size_t count, size_t* got) {
  *got = 0;
  // Non-blocking: a FIFO named as a disk must not hang the tool.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)))
    return false;
  char* bytes = static_cast<char*>(data);
  while (*got < count) {
    const ssize_t read_now =
        pread(fd.get(), bytes + *got, count - *got, static_cast<off_t>(offset + *got));
    if (read_now < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (read_now == 0) break;
    *got += static_cast<size_t>(read_now);
  }
  return true;
}

bool WriteAt(const std::string& path, uint64_t offset, const void* data, size_t count,
             std::string* error) {
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = "cannot open " + path + " (" + ErrnoText(errno) + ")";
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t wrote = pwrite(fd.get(), bytes, count, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      *error = "cannot write to " + path + " (" + ErrnoText(errno) + ")";
      return false;
    }
    bytes += wrote;
    offset += static_cast<uint64_t>(wrote);
    count -= static_cast<size_t>(wrote);
  }
  if (fsync(fd.get()) != 0) {
    *error = "cannot flush " + path + " (" + ErrnoText(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace ktvhd_tool
