/*
 * Serves status and merge requests over a Unix socket, one request per connection. Start binds the
 * socket and launches the acceptor thread, which gives each client a thread running Serve; a merge
 * gets one more thread, and at most one merge runs at a time. The merge thread reports through a
 * shared Run, and the client that asked for it waits on a condition variable and forwards progress
 * and result. One mutex guards the Run, the connection list and the stopping flag. Stop ends the
 * threads in a fixed order: acceptor, merge, then connections.
 */
#include "control/server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "socket_io.h"

namespace control {
namespace {

// How long a client has to send its request once connected.
constexpr int kRequestTimeoutMs = 10 * 1000;
// Progress lines go out at most this often (and once more at the end).
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// How long a stopping server lets its clients read what it still has to say.
constexpr auto kFinishTimeout = std::chrono::seconds(1);

// One merge: what its requester and the status see of it.
struct Run {
  // Position in the list from Host::Levels, where 0 is the top.
  uint32_t level = 0;
  uint32_t depth = 0;
  uint64_t done = 0;
  uint64_t total = 0;
  bool finished = false;
  vhd::Status code = vhd::kOk;
  std::vector<std::string> left;
  std::string message;
};

// Lives in a std::list because its thread keeps a pointer to it: list elements keep their address
// when others come and go, or when they are spliced to another list.
struct Connection {
  base::UniqueFd fd;
  std::thread thread;
  std::atomic<bool> done{false};
};

// The kernel supplies these credentials, so the client can't choose them. If they can't be read,
// the peer is refused.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

}  // namespace

struct Server::State {
  std::string path;
  Host* host = nullptr;
  base::UniqueFd listener;
  // Written once by Stop to wake the acceptor out of poll; Serve also hands it to ReadLine.
  base::UniqueFd stop_event;
  // Identity of the socket file that Start bound, compared in Stop before the path is removed.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  // Signalled on progress, at the end of a merge and when stopping begins.
  std::condition_variable changed;
  bool stopping = false;
  std::list<Connection> connections;
  std::shared_ptr<Run> run;  // the running or the last merge; null before the first
  std::thread merge_thread;

  void Accept();
  void Serve(Connection* connection);
  void AnswerStatus(int fd);
  void AnswerMerge(int fd, const Request& request);
  void RunMerge(std::shared_ptr<Run> run);
  MergeState MergeStateLocked() const;
  void ReapConnectionsLocked(std::list<Connection>* finished);
};

// The caller must hold the mutex. Before the first merge this returns a default MergeState.
MergeState Server::State::MergeStateLocked() const {
  MergeState state;
  if (!run) return state;
  state.phase = run->finished ? MergeState::Phase::kDone : MergeState::Phase::kRunning;
  state.level = run->level;
  state.depth = run->depth;
  state.done = run->done;
  state.total = run->total;
  state.code = static_cast<uint32_t>(run->code);
  return state;
}

// Moves ended connections to the caller's list, so that they can be joined after the mutex is
// released. The next iterator is taken before the splice, because afterwards the old one walks the
// other list.
void Server::State::ReapConnectionsLocked(std::list<Connection>* finished) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->done.load()) {
      auto next = std::next(it);
      finished->splice(finished->end(), connections, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void Server::State::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is looked at first, so a client waiting at the same moment isn't accepted any
    // more.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    base::UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    std::list<Connection> finished;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Stop may have begun between poll and here. The new client is closed as its descriptor goes
      // out of scope.
      if (stopping) return;
      ReapConnectionsLocked(&finished);
      connections.emplace_back();
      Connection* connection = &connections.back();
      connection->fd = std::move(client);
      // Started while the mutex is held. The new thread needs that mutex to set done, so nobody
      // can see done before the thread object has been stored.
      connection->thread = std::thread([this, connection] {
        Serve(connection);
        // Hung up at once, so the client sees the end of the answer.
        std::lock_guard<std::mutex> lock(mutex);
        // Closing under the mutex keeps Stop from calling shutdown on a descriptor number that has
        // been closed and perhaps reused. After done is set, the thread no longer touches the
        // connection.
        connection->fd.Reset();
        connection->done.store(true);
      });
    }
    for (Connection& old : finished) old.thread.join();
  }
}

// The peer check comes before the greeting, so a refused client gets just a result line. A client
// that sends no full line in time is dropped without one. Returning ends the connection, as the
// thread closes the descriptor next.
void Server::State::Serve(Connection* connection) {
  const int fd = connection->fd.get();
  if (!PeerAllowed(fd)) {
    WriteAll(fd, ResultLine(static_cast<uint32_t>(vhd::kAccessDenied),
                            "only root and the user serving the disk may ask"));
    return;
  }
  if (!WriteAll(fd, std::string(kGreeting) + "\n")) return;
  LineSplitter lines;
  std::string line;
  if (!ReadLine(fd, stop_event.get(), kRequestTimeoutMs, &lines, &line)) return;
  Request request;
  std::string error;
  if (!ParseRequest(line, &request, &error)) {
    WriteAll(fd, ResultLine(static_cast<uint32_t>(vhd::kInvalidParameter), error));
    return;
  }
  if (request.kind == Request::Kind::kStatus) {
    AnswerStatus(fd);
  } else {
    AnswerMerge(fd, request);
  }
}

// The whole reply is built first and written after the mutex is released, so a slow reader doesn't
// hold up a merge or other clients.
void Server::State::AnswerStatus(int fd) {
  std::string reply;
  const std::vector<Level> levels = host->Levels();
  for (size_t i = 0; i < levels.size(); ++i) {
    reply += LevelLine(static_cast<uint32_t>(i), levels[i]);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    reply += MergeLine(MergeStateLocked());
  }
  reply += ResultLine(0, "");
  WriteAll(fd, reply);
}

void Server::State::AnswerMerge(int fd, const Request& request) {
  auto refuse = [fd](vhd::Status code, const std::string& why) {
    WriteAll(fd, ResultLine(static_cast<uint32_t>(code), why));
  };
  std::shared_ptr<Run> mine;
  // Takes over the last merge's thread object, since assigning to a std::thread that is still
  // joinable ends the program.
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Tested under the mutex that Stop holds when it sets the flag. A merge thread therefore can't
    // appear after stopping begins, which lets Stop join merge_thread without the lock.
    if (stopping) return refuse(vhd::kOperationAborted, "the server is stopping");
    if (run && !run->finished) {
      return refuse(vhd::kBusy, "a merge is already running on this chain");
    }
    const std::vector<Level> levels = host->Levels();
    size_t index = levels.size();
    for (size_t i = 0; i < levels.size(); ++i) {
      // Device and inode name the file itself, whatever path the client knows it by.
      if (levels[i].dev == request.dev && levels[i].ino == request.ino) index = i;
    }
    if (index == levels.size()) {
      return refuse(vhd::kInvalidParameter, "that file is not a level of this chain");
    }
    if (index == 0) {
      return refuse(vhd::kInvalidParameter,
                    "it is the top level, which clients write: only the levels below it merge");
    }
    // With 4 levels and index 1 there are 2 levels below. The difference is 3, so depths 1 and 2
    // pass, and 3 is refused with a message naming 2.
    if (request.depth >= levels.size() - index) {
      return refuse(vhd::kInvalidParameter, "the chain has " +
                                                std::to_string(levels.size() - index - 1) +
                                                " level(s) below it, fewer than the depth");
    }
    mine = std::make_shared<Run>();
    mine->level = static_cast<uint32_t>(index);
    mine->depth = request.depth;
    // Replaces the finished run, so a status from now on shows this merge and the former result is
    // gone.
    run = mine;
    previous = std::move(merge_thread);
    merge_thread = std::thread([this, mine] { RunMerge(mine); });
  }
  // The previous merge had finished; its thread is at most returning.
  if (previous.joinable()) previous.join();
  if (!WriteAll(fd, StartedLine(mine->level, mine->depth))) return;

  // A value that differs from the initial 0, so the first wait returns at once.
  uint64_t sent_done = UINT64_MAX;
  uint64_t sent_total = UINT64_MAX;
  for (;;) {
    Run seen;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] {
        return mine->finished || stopping || mine->done != sent_done || mine->total != sent_total;
      });
      // Copied under the lock, so that the writes below can run without it.
      seen = *mine;
    }
    std::string reply;
    if (seen.done != sent_done || seen.total != sent_total) {
      // While the total is still 0 there is no progress worth a line, unless the merge has already
      // finished.
      if (seen.total != 0 || seen.finished) reply += ProgressReplyLine(seen.done, seen.total);
      sent_done = seen.done;
      sent_total = seen.total;
    }
    if (seen.finished) {
      for (const std::string& path : seen.left) reply += LeftLine(path);
      reply += ResultLine(static_cast<uint32_t>(seen.code), seen.message);
      WriteAll(fd, reply);
      return;
    }
    // A client that hung up lets the merge go on alone.
    if (!reply.empty() && !WriteAll(fd, reply)) return;
    // Stopping: the merge ends at its next step, and the result follows.
    std::unique_lock<std::mutex> lock(mutex);
    // Updates made during this pause collapse into the latest one, which caps the rate of lines.
    // Finishing ends the pause early. It also keeps the loop from spinning during a stop, when the
    // wait above returns at once.
    changed.wait_for(lock, kProgressInterval, [&] { return mine->finished; });
  }
}

// Runs on the merge thread. Host::Merge is called without the mutex, because the progress callback
// takes it. Status, left paths and message are published in one locked step with finished, so a
// reader that sees finished sees them too.
void Server::State::RunMerge(std::shared_ptr<Run> mine) {
  vhd::ProgressCallback progress = [this, &mine](uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex);
    mine->done = done;
    mine->total = total;
    changed.notify_all();
    // False asks the host to end the merge early.
    return !stopping;
  };
  std::vector<std::string> left;
  std::string message;
  const vhd::Status code = host->Merge(mine->level, mine->depth, progress, &left, &message);
  std::lock_guard<std::mutex> lock(mutex);
  mine->code = code;
  mine->left = std::move(left);
  mine->message = std::move(message);
  mine->finished = true;
  changed.notify_all();
}

// Returns a running server, or an error with its text set and the server pointer left alone. The
// checks on the path come first, then bind, and the acceptor thread starts last, when nothing
// after it can fail with an error code.
vhd::Status Server::Start(const std::string& socket_path, Host* host,
                          std::unique_ptr<Server>* server, std::string* error) {
  auto state = std::make_unique<State>();
  state->path = socket_path;
  state->host = host;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused as well, because the copy below needs one byte for the closing null.
  if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path)) {
    *error = "the socket path is longer than a Unix socket's name can be";
    return vhd::kFilenameExcedRange;
  }
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  struct stat existing;
  if (lstat(socket_path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "something other than a socket is in the way";
      return vhd::kFileExists;
    }
    // A socket file that nobody answers on is a leftover. It has to go, since bind fails on a name
    // that exists.
    if (SocketAccepts(socket_path)) {
      *error = "another server listens there";
      return vhd::kAlreadyExists;
    }
    unlink(socket_path.c_str());
  }

  state->listener = base::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  state->stop_event = base::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!state->listener.valid() || !state->stop_event.valid()) {
    *error = strerror(errno);
    return vhd::StatusFromErrno(errno);
  }
  if (bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
      0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    *error = std::string("bind: ") + strerror(err);
    return vhd::StatusFromErrno(err);
  }
  struct stat bound;
  // The mode is set before listen, and no client can connect until listen has succeeded, so each
  // connection meets mode 0600.
  if (chmod(socket_path.c_str(), 0600) != 0 || lstat(socket_path.c_str(), &bound) != 0 ||
      listen(state->listener.get(), 16) != 0) {
    const int err = errno;
    *error = strerror(err);
    unlink(socket_path.c_str());
    return vhd::StatusFromErrno(err);
  }
  state->socket_dev = bound.st_dev;
  state->socket_ino = bound.st_ino;
  // Stays valid when the unique_ptr moves into the server, since the State itself doesn't move.
  // Stop joins the thread before the State is destroyed.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->Accept(); });
  server->reset(new Server(std::move(state)));
  return vhd::kOk;
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(); }

// A second call returns at once, so the destructor may follow an explicit Stop. Waiting requesters
// are woken first, then the acceptor.
void Server::Stop() {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping) return;
    state.stopping = true;
    state.changed.notify_all();
  }
  const uint64_t one = 1;
  ssize_t ignored = write(state.stop_event.get(), &one, sizeof(one));
  (void)ignored;
  // Once the acceptor has ended, the connection list can't grow any more.
  if (state.acceptor.joinable()) state.acceptor.join();
  // A merge stops at its next step.
  if (state.merge_thread.joinable()) state.merge_thread.join();
  // Its requester gets the result, and a status its answer, unless the
  // client does not read them.
  const auto deadline = std::chrono::steady_clock::now() + kFinishTimeout;
  for (;;) {
    bool all_done = true;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      for (const Connection& connection : state.connections) all_done &= connection.done.load();
    }
    // Looks every 5 ms for up to a second; clients still connected after that are cut off below.
    if (all_done || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::list<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Swapped out so the joins run without the mutex, which each connection thread takes before it
    // ends.
    connections.swap(state.connections);
    for (Connection& connection : connections) {
      // Breaks off a read or write the thread is blocked in, without closing the descriptor under
      // it.
      if (connection.fd.valid()) shutdown(connection.fd.get(), SHUT_RDWR);
    }
  }
  for (Connection& connection : connections) connection.thread.join();
  // Only our own socket: someone may have replaced it meanwhile.
  struct stat now;
  if (lstat(state.path.c_str(), &now) == 0 && now.st_dev == state.socket_dev &&
      now.st_ino == state.socket_ino) {
    unlink(state.path.c_str());
  }
}

const std::string& Server::socket_path() const { return state_->path; }

MergeState Server::merge_state() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->MergeStateLocked();
}

}  // namespace control
