#include "openers.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ktvhd.h"
#include "ktvhd_test/environment.h"
#include "ktvhd_test/wide_text.h"

extern char** environ;

namespace sharing_test {
namespace {

using ktvhd_test::Wide;

const struct {
  Opener opener;
  const char* name;
} kNames[] = {
    {Opener::kDiskForWriting, "disk-for-writing"},
    {Opener::kDiskForReading, "disk-for-reading"},
    {Opener::kMerge, "merge"},
    {Opener::kCompact, "compact"},
    {Opener::kMakeLink, "make-link"},
    {Opener::kReader, "reader"},
    {Opener::kReaderSharingWrite, "reader-sharing-write"},
    {Opener::kWriter, "writer"},
    {Opener::kTruncate, "truncate"},
    {Opener::kDelete, "delete"},
    {Opener::kQemuWriter, "qemu-writer"},
    {Opener::kQemuReader, "qemu-reader"},
};

class HeldHandle final : public Held {
 public:
  explicit HeldHandle(HANDLE handle) : handle_(handle) {}
  ~HeldHandle() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

DWORD OpenDisk(const std::string& path, DWORD mask, ULONG rw_depth, HANDLE* handle) {
  VIRTUAL_STORAGE_TYPE type = {VIRTUAL_STORAGE_TYPE_DEVICE_VHD,
                               VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
  OPEN_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.RWDepth = rw_depth;
  const std::u16string wide = Wide(path);
  return OpenVirtualDisk(&type, reinterpret_cast<PCWSTR>(wide.c_str()),
                         static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask), OPEN_VIRTUAL_DISK_FLAG_NONE,
                         &parameters, handle);
}

DWORD HoldDisk(const std::string& path, DWORD mask, std::unique_ptr<Held>* held) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = OpenDisk(path, mask, 1, &handle);
  if (code == ERROR_SUCCESS) held->reset(new HeldHandle(handle));
  return code;
}

DWORD MergeIntoParent(const std::string& path) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD code = OpenDisk(path, VIRTUAL_DISK_ACCESS_METAOPS, 2, &handle);
  if (code != ERROR_SUCCESS) return code;
  HeldHandle closer(handle);
  MERGE_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = MERGE_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.MergeDepth = 1;
  return MergeVirtualDisk(handle, MERGE_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
}

DWORD Compact(const std::string& path) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD code = OpenDisk(path, VIRTUAL_DISK_ACCESS_METAOPS, 1, &handle);
  if (code != ERROR_SUCCESS) return code;
  HeldHandle closer(handle);
  COMPACT_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = COMPACT_VIRTUAL_DISK_VERSION_1;
  return CompactVirtualDisk(handle, COMPACT_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
}

DWORD HoldFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
               std::unique_ptr<Held>* held) {
  const std::u16string wide = Wide(path);
  HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), access, share, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  held->reset(new HeldHandle(handle));
  return ERROR_SUCCESS;
}

DWORD MakeTextLink(const std::string& path) {
  const std::u16string wide = Wide(path);
  const KTVHD_WCHAR target[] = {'x', 0};
  if (MakeLink(reinterpret_cast<const KTVHD_WCHAR*>(wide.c_str()), target, 0)) return 0;
  return GetLastError();
}

DWORD Delete(const std::string& path) {
  const std::u16string wide = Wide(path);
  return DeleteFileW(reinterpret_cast<LPCWSTR>(wide.c_str())) ? 0 : GetLastError();
}

// A program run with pipes on its standard streams; killed and reaped when
// destroyed, after its input is closed.
class Child final : public Held {
 public:
  bool Start(const std::vector<std::string>& argv, std::string* detail) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      *detail = strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
    if (spawned != 0) {
      pid_ = -1;
      *detail = argv[0] + ": " + strerror(spawned);
      return false;
    }
    return true;
  }

  // Reads standard output until it holds `token` (true) or ends (false).
  bool AwaitOutput(const std::string& token) {
    std::string seen;
    char chunk[256];
    for (;;) {
      pollfd p = {output_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      seen.append(chunk, static_cast<size_t>(got));
      output_seen_ += std::string(chunk, static_cast<size_t>(got));
      if (seen.find(token) != std::string::npos) return true;
    }
  }

  // Closes its input, waits for it to end; its exit status and the text it
  // wrote to standard error.
  int Finish(std::string* errors) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    char chunk[256];
    ssize_t got;
    while ((got = read(errors_, chunk, sizeof chunk)) > 0) {
      if (errors != nullptr) errors->append(chunk, static_cast<size_t>(got));
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }

  const std::string& output_seen() const { return output_seen_; }

  ~Child() override {
    Finish(nullptr);
    for (int fd : {output_, errors_}) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, errors_ = -1;
  std::string output_seen_;
};

// qemu-io reads its commands from standard input and prompts for each on
// standard output once the image is open; at end of input it exits.
DWORD HoldWithQemu(bool for_writing, const std::string& path, std::unique_ptr<Held>* held,
                   std::string* detail) {
  std::unique_ptr<Child> qemu(new Child);
  std::vector<std::string> argv = {"qemu-io", "-f", "vpc"};
  if (!for_writing) argv.push_back("-r");
  argv.push_back(path);
  if (!qemu->Start(argv, detail)) return ERROR_GEN_FAILURE;
  if (qemu->AwaitOutput("qemu-io>")) {
    *held = std::move(qemu);
    return ERROR_SUCCESS;
  }
  qemu->Finish(detail);
  // qemu's own wording when another opener's lock keeps it out.
  return detail->find("Failed to get") != std::string::npos ? ERROR_SHARING_VIOLATION
                                                            : ERROR_GEN_FAILURE;
}

}  // namespace

std::string NameOf(Opener opener) {
  for (const auto& entry : kNames) {
    if (entry.opener == opener) return entry.name;
  }
  return "?";
}

bool OpenerNamed(const std::string& name, Opener* opener) {
  for (const auto& entry : kNames) {
    if (name == entry.name) {
      *opener = entry.opener;
      return true;
    }
  }
  return false;
}

bool IsQemu(Opener opener) {
  return opener == Opener::kQemuWriter || opener == Opener::kQemuReader;
}

std::string QemuUnavailableReason() {
  if (ktvhd_test::HaveTool("qemu-io")) return "";
  return std::string(ktvhd_test::kNeedsTool) + "qemu-io is not installed";
}

DWORD OpenHere(Opener opener, const std::string& path, std::unique_ptr<Held>* held,
               std::string* detail) {
  switch (opener) {
    case Opener::kDiskForWriting:
      return HoldDisk(path, VIRTUAL_DISK_ACCESS_ALL, held);
    case Opener::kDiskForReading:
      return HoldDisk(path, VIRTUAL_DISK_ACCESS_READ, held);
    case Opener::kMerge:
      return MergeIntoParent(path);
    case Opener::kCompact:
      return Compact(path);
    case Opener::kMakeLink:
      return MakeTextLink(path);
    case Opener::kReader:
      return HoldFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, held);
    case Opener::kReaderSharingWrite:
      return HoldFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, held);
    case Opener::kWriter:
      return HoldFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, held);
    case Opener::kTruncate:
      return HoldFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      TRUNCATE_EXISTING, held);
    case Opener::kDelete:
      return Delete(path);
    case Opener::kQemuWriter:
      return HoldWithQemu(true, path, held, detail);
    case Opener::kQemuReader:
      return HoldWithQemu(false, path, held, detail);
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD OpenInAnotherProcess(Opener opener, const std::string& path, std::unique_ptr<Held>* held,
                           std::string* detail) {
  if (IsQemu(opener)) return OpenHere(opener, path, held, detail);
  std::unique_ptr<Child> helper(new Child);
  if (!helper->Start({SHARING_TEST_OPENER, NameOf(opener), path}, detail)) return ERROR_GEN_FAILURE;
  if (!helper->AwaitOutput("\n")) {
    helper->Finish(detail);
    return ERROR_GEN_FAILURE;
  }
  // The helper prints "result N" once its open is done, and keeps it until
  // its input ends.
  const std::string& line = helper->output_seen();
  if (line.rfind("result ", 0) != 0) {
    *detail = line;
    return ERROR_GEN_FAILURE;
  }
  const DWORD code = static_cast<DWORD>(strtoul(line.c_str() + 7, nullptr, 10));
  if (code == ERROR_SUCCESS) *held = std::move(helper);
  return code;
}

}  // namespace sharing_test
