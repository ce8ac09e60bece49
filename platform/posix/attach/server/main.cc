// ktvhd-attachd: presents one virtual disk as a block device (FUSE + loop).
// Spawned by the attachment client (attach/server_protocol.h says how); not
// meant to be run by hand.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "attachment_server.h"
#include "attach/server_protocol.h"
#include "win32/errors.h"

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KTVHD_ATTACH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KTVHD_ATTACH_SANITIZED 1
#endif
#endif

namespace {

// The server stands between the kernel and a block device: memory reclaim
// that waits on the device must not wait on the server's own allocations.
// Each step needs privileges root may lack here, so each is best effort.
void HardenAgainstReclaim() {
  prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0);
  int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t ignored = write(fd, "-1000", 5);
    (void)ignored;
    close(fd);
  }
#if !defined(KTVHD_ATTACH_SANITIZED)
  // The sanitizers reserve terabytes of shadow memory; locking stays off there.
  mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
#endif
}

// Signals from a terminal or a stray kill must not take a bound device's
// server away; detaching is how it ends.
void IgnoreStopSignals() {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) {
    signal(sig, SIG_IGN);
  }
}

void ReportAndExit(DWORD code) {
  std::string line = attach::FormatErrorReport(code);
  ssize_t ignored = write(attach::kReportFd, line.data(), line.size());
  (void)ignored;
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The attacher waits for this process; the server proper runs in a child
  // that no one has to reap, and leaves the attacher's session.
  pid_t child = fork();
  if (child < 0) ReportAndExit(ERROR_NOT_ENOUGH_MEMORY);
  if (child > 0) _exit(0);
  setsid();

  attach::ServerOptions options;
  std::string error;
  if (!attach::ParseServerArguments(argc, argv, &options, &error)) {
    fprintf(stderr, "ktvhd-attachd: %s\n", error.c_str());
    ReportAndExit(ERROR_INVALID_PARAMETER);
  }
  IgnoreStopSignals();
  HardenAgainstReclaim();

  // The liveness lock is the last descriptor to go when this process dies,
  // so nobody sees the attachment gone while its image locks are still held.
  int lock = fcntl(attach::kLockFd, F_DUPFD_CLOEXEC, 900);
  if (lock >= 0) close(attach::kLockFd);

  int status = attach::AttachmentServer(options).Run();
  // Everything else is closed by now; the lock goes with the process.
  return status;
}
