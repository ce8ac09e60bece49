// The control channel's server side: one listening socket, served by a
// thread of its own inside the process that holds the chain, and at most
// one merge at a time on a thread of its own.
//
// Who may ask: the peer's credentials (SO_PEERCRED) must be root's or this
// process's effective user's; anyone else is answered 5 and hung up on. The
// socket is mode 0600, and its folder must be closed to others (the caller
// makes it so: control/locations.h).
//
// A merge outlives the connection that asked for it: the client may hang
// up (ktvhd merge --no-wait) and ask for the status later. Stopping the
// server asks a running merge to stop at its next step and waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/protocol.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace control {

// What the holding process does for the channel. Levels() may be called
// from any connection's thread while Merge() runs on the merge thread.
class Host {
 public:
  virtual ~Host() = default;
  // The chain as it stands, top (level 0, which clients write) first.
  virtual std::vector<Level> Levels() = 0;
  // Merges levels [level, level + depth) into the level `depth` below
  // `level`, then re-points the level above (level - 1) at it and drops the
  // merged levels from the chain; *left gets the paths of the files the
  // chain no longer uses. level is at least 1 and level + depth below the
  // level count when called (the server checks). *message may explain a
  // failure in words.
  virtual vhd::Status Merge(uint32_t level, uint32_t depth, const vhd::ProgressCallback& progress,
                            std::vector<std::string>* left, std::string* message) = 0;
};

class Server {
 public:
  // Listens on socket_path (a stale socket file there, one nobody accepts
  // on, is replaced; anything else there is an error). host outlives the
  // server.
  static vhd::Status Start(const std::string& socket_path, Host* host,
                           std::unique_ptr<Server>* server, std::string* error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening, hangs up on every client, stops a running merge and
  // waits for it; removes the socket file. Idempotent.
  void Stop();

  const std::string& socket_path() const;
  MergeState merge_state() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace control
