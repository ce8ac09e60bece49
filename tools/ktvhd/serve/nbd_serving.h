// Serving a disk over NBD: nbdkit with the ktvhd plugin, run in the
// foreground as a child of the tool until the tool is asked to stop.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace ktvhd_tool {

struct ServeRequest {
  std::string disk;
  std::string children;  // empty: serve the disk itself
  bool read_only = false;
  // A Unix socket path (empty: a new one in the temporary folder, removed
  // afterwards), or with an address a TCP address and port.
  std::string socket;
  std::string address;
  std::string port;
  std::string tls_certificates;  // empty: no TLS
  // Without children, the one export name clients must ask for (empty: the
  // default export, whatever they ask for).
  std::string export_name;
  // Where to write this process's id once it serves (removed when it stops).
  std::string pid_file;
};

// The nbd:// URI clients connect with (export name NAME with children, the
// export name percent-encoded).
std::string ServeUri(const ServeRequest& request);

// Starts nbdkit (choosing the default socket into request), calls ready() once it accepts
// connections, and returns when it has exited: after SIGINT, SIGTERM or SIGHUP to this process
// (passed on to nbdkit, which closes every connection and commits every disk; one that has not
// exited 30 s later is killed), or on its own. False with *error when it could not be started, was
// stopped before it was ready, or ended other than by a clean stop we asked for (on its own,
// killed, failing); *exit_status is nbdkit's (128 + N when killed by signal N). A socket file
// nobody listens on (left by a killed server) is removed first; one somebody listens on is an
// error.
bool ServeUntilStopped(ServeRequest* request, const std::function<void()>& ready, int* exit_status,
                       std::string* error);

// serve --fork: the process splits in two. The child gets kServer and goes
// on to serve; once it is ready (after ready() has printed the URI and the
// pid file is written), ServeUntilStopped lets the parent go and moves the
// server into a session of its own, its standard streams on /dev/null, so
// nothing the caller waits on stays open. The parent gets kServerReady
// then, or kServerEnded with the child's exit status (*exit_status) when it
// ended before it was ready, having said why on standard error; kFailed
// with *error when there is no child. results is the stream the tool's
// results go to (a copy of standard output): the server puts /dev/null under
// it as well.
enum class ForkOutcome { kServer, kServerReady, kServerEnded, kFailed };
ForkOutcome ForkServer(FILE* results, int* exit_status, std::string* error);

}  // namespace ktvhd_tool
