// nbdkit with the ktvhd plugin, run the way a user runs it: a separate
// process serving one Unix socket in a test's folder, stopped by a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nbd_test {

// Empty when nbdkit, the plugin and the named client tools are all there;
// otherwise what is missing, as a skip message with its named reason first
// (ktvhd_test/environment.h).
std::string MissingTools(const std::vector<std::string>& tools);

// A client started in the background (output discarded), for tests that
// kill it halfway; -1 when it could not start.
pid_t StartClient(const std::vector<std::string>& argv);
// SIGKILL and wait.
void KillClient(pid_t pid);

class NbdServer {
 public:
  // Starts `nbdkit -f -U FOLDER/nbd.sock PLUGIN plugin_args... ` with
  // nbdkit_options before the plugin, and waits until the socket accepts
  // connections or nbdkit exits. started() tells which.
  NbdServer(const std::string& folder, const std::vector<std::string>& plugin_args,
            const std::vector<std::string>& nbdkit_options = {});
  // Stops the server (SIGTERM) if it still runs.
  ~NbdServer();
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  bool started() const { return started_; }
  const std::string& socket() const { return socket_; }
  // nbd+unix:///NAME?socket=...
  std::string Uri(const std::string& export_name = "") const;
  // What nbdkit wrote to its standard output and error so far.
  std::string Log() const;

  // SIGTERM and wait: nbdkit closes every connection and the plugin
  // commits. The exit status, -1 when killed by a signal.
  int Stop();
  // SIGKILL and wait: nothing gets committed.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::string socket_;
  std::string log_path_;
};

}  // namespace nbd_test
