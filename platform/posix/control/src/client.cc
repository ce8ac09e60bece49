#include "control/client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/unique_fd.h"
#include "socket_io.h"
#include "vhd/chain.h"

namespace control {
namespace {

// Connecting and the greeting take moments; a merge's answer takes as
// long as the merge.
constexpr int kGreetingTimeoutMs = 10 * 1000;
// Another user's server answers a status in moments too, or is left out,
// so that no user can hold up root's listing for longer.
constexpr int kOtherUsersTimeoutMs = 5 * 1000;
// What a server lists grows with no more than the chain it holds: a
// status names at most its levels, a merge leaves at most the levels it
// merged. More is no answer of a server, but what a hostile one sends to
// make us keep it all, so it is refused before it is kept.
constexpr size_t kMostLevels = vhd::kMaxChainDepth;

// The server's words go to a terminal: no control characters.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

struct Session {
  base::UniqueFd fd;
  LineSplitter lines;
  // When the whole answer must have come; none (the default) for a server
  // of root or ours, which may take as long as its merge.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // What ReadLine may wait for the next line: default_ms, or what is left
  // before the deadline when that is sooner. Rounded up, so that a
  // ReadLine that gives up for the time finds the deadline passed (Late)
  // rather than a part of a millisecond before it, which would read as a
  // server that hung up.
  int WaitMs(int default_ms) const {
    if (deadline == std::chrono::steady_clock::time_point::max()) return default_ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const int left_ms = left <= 0 ? 0 : static_cast<int>(left);
    return default_ms < 0 || left_ms < default_ms ? left_ms : default_ms;
  }
  bool Late() const { return std::chrono::steady_clock::now() >= deadline; }
};

// also_trusted: a user whose server is asked as well as root's and ours.
vhd::Status Open(const std::string& socket_path, const Request& request, uid_t also_trusted,
                 Session* session, std::string* error) {
  // A server that does not take the connection is waited for as long as
  // one that does not greet.
  session->fd = ConnectTo(socket_path, session->WaitMs(kGreetingTimeoutMs));
  if (!session->fd.valid()) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      *error = "the server did not accept the connection in time";
      return vhd::kTimeout;
    }
    if (err == ENOENT) {
      *error = "no control socket there";
      return vhd::kFileNotFound;
    }
    if (err == ECONNREFUSED) {
      *error = "nobody listens on the control socket (its server has ended)";
      return vhd::kDevNotExist;
    }
    *error = std::string("connecting: ") + strerror(err);
    return err == EACCES || err == EPERM ? vhd::kAccessDenied : vhd::StatusFromErrno(err);
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(session->fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != 0 && peer.uid != geteuid() && peer.uid != also_trusted)) {
    *error = "the socket's server runs as another user";
    return vhd::kAccessDenied;
  }
  std::string line;
  if (!ReadLine(session->fd.get(), -1, session->WaitMs(kGreetingTimeoutMs), &session->lines,
                &line)) {
    *error = "the server sent no greeting";
    return vhd::kInvalidData;
  }
  if (line != kGreeting) {
    Reply refused;
    if (ParseReply(line, &refused) && refused.kind == Reply::Kind::kResult) {
      *error = Printable(refused.message);
      return static_cast<vhd::Status>(refused.code);
    }
    *error = "the server speaks another version of the channel";
    return vhd::kInvalidData;
  }
  if (!WriteAll(session->fd.get(), FormatRequest(request))) {
    *error = "the server hung up";
    return vhd::kBrokenPipe;
  }
  return vhd::kOk;
}

// The next reply; false (with the status in *code) at the end of the stream
// or for a line that is no reply.
bool NextReply(Session* session, Reply* reply, vhd::Status* code, std::string* error) {
  std::string line;
  if (!ReadLine(session->fd.get(), -1, session->WaitMs(-1), &session->lines, &line)) {
    if (session->Late()) {
      *error = "the server did not answer in time";
      *code = vhd::kTimeout;
      return false;
    }
    *error = "the server hung up before its answer was complete";
    *code = vhd::kBrokenPipe;
    return false;
  }
  if (!ParseReply(line, reply)) {
    *error = "the server's answer is not one this tool reads";
    *code = vhd::kInvalidData;
    return false;
  }
  return true;
}

vhd::Status ResultOf(const Reply& reply, std::string* error) {
  *error = Printable(reply.message);
  return static_cast<vhd::Status>(reply.code);
}

}  // namespace

vhd::Status AskStatus(const std::string& socket_path, StatusReport* report, std::string* error) {
  return AskStatusOfUser(socket_path, geteuid(), report, error);
}

std::chrono::steady_clock::time_point OtherUsersDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(kOtherUsersTimeoutMs);
}

vhd::Status AskStatusOfUser(const std::string& socket_path, uid_t user, StatusReport* report,
                            std::string* error) {
  return AskStatusOfUser(socket_path, user, OtherUsersDeadline(), report, error);
}

vhd::Status AskStatusOfUser(const std::string& socket_path, uid_t user,
                            std::chrono::steady_clock::time_point deadline, StatusReport* report,
                            std::string* error) {
  Session session;
  if (user != 0 && user != geteuid()) {
    session.deadline = deadline;
    if (session.Late()) {
      *error = "the time this user's servers have was used up";
      return vhd::kTimeout;
    }
  }
  Request request;
  request.kind = Request::Kind::kStatus;
  vhd::Status code = Open(socket_path, request, user, &session, error);
  if (code != vhd::kOk) return code;
  StatusReport found;
  for (;;) {
    Reply reply;
    if (!NextReply(&session, &reply, &code, error)) return code;
    switch (reply.kind) {
      case Reply::Kind::kLevel:
        if (reply.index != found.levels.size()) {
          *error = "the server listed its levels out of order";
          return vhd::kInvalidData;
        }
        if (found.levels.size() == kMostLevels) {
          *error = "the server listed more levels than a chain has (at most " +
                   std::to_string(kMostLevels) + ")";
          return vhd::kInvalidData;
        }
        found.levels.push_back(reply.level);
        break;
      case Reply::Kind::kMerge:
        found.merge = reply.merge;
        break;
      case Reply::Kind::kResult:
        code = ResultOf(reply, error);
        if (code == vhd::kOk) *report = std::move(found);
        return code;
      default:
        break;  // later versions may say more
    }
  }
}

vhd::Status AskMerge(const std::string& socket_path, uint64_t dev, uint64_t ino, uint32_t depth,
                     bool wait, const ProgressWatcher& watcher, MergeReply* reply,
                     std::string* error) {
  Session session;
  Request request;
  request.kind = Request::Kind::kMerge;
  request.dev = dev;
  request.ino = ino;
  request.depth = depth;
  *reply = MergeReply();
  vhd::Status code = Open(socket_path, request, geteuid(), &session, error);
  if (code != vhd::kOk) return code;
  for (;;) {
    Reply line;
    if (!NextReply(&session, &line, &code, error)) return code;
    switch (line.kind) {
      case Reply::Kind::kStarted:
        reply->started = true;
        reply->level = line.merge.level;
        reply->depth = line.merge.depth;
        if (!wait) return vhd::kOk;
        break;
      case Reply::Kind::kProgress:
        if (watcher) watcher(line.done, line.total);
        break;
      case Reply::Kind::kLeft:
        if (reply->left.size() == kMostLevels) {
          *error = "the server named more files left than a chain has levels (at most " +
                   std::to_string(kMostLevels) + ")";
          reply->left.clear();  // nothing of a refused answer is taken
          return vhd::kInvalidData;
        }
        reply->left.push_back(line.path);
        break;
      case Reply::Kind::kResult:
        return ResultOf(line, error);
      default:
        break;
    }
  }
}

}  // namespace control
