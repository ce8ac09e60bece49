// ktvhd serve: a disk over NBD until interrupted.
#include <cstdio>
#include <optional>
#include <string>

#include "serve/serve_command.h"
#include "host/host_system.h"
#include "nbd_serving.h"
#include "toolkit/foreign_image.h"

namespace ktvhd_tool {

namespace {

// ADDR:PORT, [ADDR]:PORT for IPv6.
bool SplitListen(const std::string& text, std::string* address, std::string* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *address = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (address->size() > 2 && address->front() == '[' && address->back() == ']') {
    *address = address->substr(1, address->size() - 2);
  }
  unsigned long long number = 0;
  return ParseUnsigned(*port, 1, 65535, &number);
}

int ReportServeFailure(const CommandContext& context, const std::string& disk,
                       const std::string& message) {
  context.console.Err(
      "ktvhd serve: " +
      context.console.Paint(Stream::kError, Tone::kBad, "cannot serve " + disk + ": " + message));
  if (context.args.json) {
    JsonObject error;
    error.Text("action", "serve").Text("path", disk).Text("message", message);
    JsonObject json;
    json.Bool("ok", false).Text("command", "serve").Raw("error", error.Json());
    context.console.Out(json.Json());
  }
  return kExitFailed;
}

// The options into request; the usage error of the first that is wrong.
std::optional<std::string> ParseServeRequest(const ParsedArguments& args, ServeRequest* request) {
  request->disk = PathArgument(args.positionals.at(0));
  request->read_only = args.Has("--read-only");
  if (const std::string* children = args.Value("--children")) {
    request->children = PathArgument(*children);
  }
  if (const std::string* tls = args.Value("--tls")) request->tls_certificates = PathArgument(*tls);
  const std::string* socket = args.Value("--socket");
  const std::string* listen = args.Value("--listen");
  if (socket != nullptr && listen != nullptr) {
    return std::string("--socket and --listen exclude each other");
  }
  if (listen != nullptr) {
    if (!SplitListen(*listen, &request->address, &request->port)) {
      return "--listen takes ADDRESS:PORT (port 1 to 65535), not \"" + *listen + "\"";
    }
  } else if (socket != nullptr) {
    request->socket = PathArgument(*socket);
  }
  if (const std::string* name = args.Value("--export-name")) {
    if (!request->children.empty()) {
      return std::string(
          "--export-name names the one export of a single disk; with --children the export "
          "name a client asks for names its child");
    }
    request->export_name = *name;
  }
  if (const std::string* pid_file = args.Value("--pid-file")) {
    request->pid_file = PathArgument(*pid_file);
  }
  return std::nullopt;
}

// serve --fork: the exit status when this process ends here (the caller
// once the server is ready, or when it could not start); nothing in the
// server, which goes on to serve.
std::optional<int> Fork(const CommandContext& context, const std::string& disk) {
  int server_status = -1;
  std::string error;
  switch (ForkServer(context.console.results(), &server_status, &error)) {
    case ForkOutcome::kServer:
      return std::nullopt;
    case ForkOutcome::kServerReady:
      return kExitSuccess;
    case ForkOutcome::kServerEnded:
      // The server has said why, unless a signal ended it.
      if (server_status > 128) {
        return ReportServeFailure(context, disk,
                                  "the server was killed by signal " +
                                      std::to_string(server_status - 128) + " before it was ready");
      }
      return kExitFailed;
    case ForkOutcome::kFailed:
      return ReportServeFailure(context, disk, error);
  }
  return std::nullopt;
}

// Once the server accepts connections: where, as text or JSON.
void ReportServing(const CommandContext& context, const ServeRequest& request) {
  const std::string uri = ServeUri(request);
  JsonObject json;
  json.Bool("ok", true).Text("disk", request.disk).Text("uri", uri);
  if (request.socket.empty()) {
    json.Null("socket");
  } else {
    json.Text("socket", request.socket);
  }
  if (request.children.empty()) {
    json.Null("children");
  } else {
    json.Text("children", request.children);
  }
  if (request.export_name.empty()) {
    json.Null("export_name");
  } else {
    json.Text("export_name", request.export_name);
  }
  json.Bool("read_only", request.read_only).Bool("tls", !request.tls_certificates.empty());
  if (context.args.json) {
    context.console.Out(json.Json());
  } else {
    context.console.Out("serving " + request.disk + " at " + uri);
    if (!request.children.empty()) {
      context.console.Out("export NAME is the client's own child " +
                          JoinPath(request.children, "NAME.vhd"));
    }
    if (!context.args.Has("--fork")) context.console.Out("press Ctrl-C to stop");
  }
  std::fflush(nullptr);
}

int RunServe(const CommandContext& context) {
  ServeRequest request;
  if (std::optional<std::string> usage = ParseServeRequest(context.args, &request)) {
    return ReportUsageError(context.console, &context.definition, *usage);
  }
  uint64_t size = 0;
  if (!FileSize(request.disk, &size)) {
    return ReportServeFailure(context, request.disk, "no such file, or it cannot be examined");
  }
  if (MaybeFailure foreign = ForeignDiskRefusal("serve", request.disk)) {
    return ReportFailure(context, *foreign);
  }
  if (context.args.Has("--fork")) {
    if (std::optional<int> ended = Fork(context, request.disk)) return *ended;
  }
  int exit_status = -1;
  std::string error;
  if (!ServeUntilStopped(&request, [&] { ReportServing(context, request); }, &exit_status,
                         &error)) {
    return ReportServeFailure(context, request.disk, error);
  }
  if (!context.args.json) context.console.Out("stopped serving " + request.disk);
  return exit_status == 0 ? kExitSuccess : kExitFailed;
}

}  // namespace

CommandDefinition ServeCommand() {
  return CommandDefinition{
      "serve",
      RunServe,
      {"DISK [--children DIR | --export-name NAME] [--read-only] "
       "[--socket PATH | --listen ADDRESS:PORT] [--tls DIR] [--fork] [--pid-file FILE]"},
      "serve a disk over NBD until interrupted",
      {"Runs nbdkit with the ktvhd plugin in the foreground and prints the URI clients connect "
       "with (nbdinfo, nbdcopy, qemu-img, qemu-io, fio's nbd engine). Reads go through the "
       "disk's chain; writes go into DISK itself, unless --read-only. While it is served for "
       "writing the disk cannot be attached, merged or compacted.",
       "With --children, DISK is a read-only base shared by every client, and the export name "
       "a client asks for names its own differencing child DIR/NAME.vhd, created on first "
       "connect and kept afterwards. Names are letters, digits, '-', '_' and '.', not "
       "starting with '.'; a child has one writer at a time.",
       "It listens on a Unix socket (by default a new one in the temporary folder); on TCP "
       "only with --listen. A socket file at --socket that nobody listens on (left by a "
       "server that was killed) is removed first; one a server listens on is refused, and "
       "anything else there is left alone. Ctrl-C (SIGINT, SIGTERM or SIGHUP) stops it: "
       "nbdkit closes every connection and every disk's metadata is committed; a server that "
       "has not stopped 30 s later is killed. If nbdkit ends any other way (it failed or was "
       "killed), serve says how and exits with status 1. Needs nbdkit (Linux).",
       "As with qemu-nbd: --export-name NAME serves the single disk as the export NAME, the "
       "only name a client may ask for (without it a client gets the disk whatever name it "
       "asks for). --pid-file FILE writes the serving process's id to FILE once it accepts "
       "connections, and removes it when it stops. --fork returns as soon as the socket "
       "accepts connections, having printed the URI, and leaves the server running in the "
       "background, its standard streams on /dev/null, until it is sent SIGTERM "
       "(`kill $(cat FILE)` with --pid-file); when it "
       "cannot serve, the error is said and the exit status is 1, as without --fork."},
      {{"DISK", false, "the disk to serve, or with --children the base", Completes::kDisk}},
      {{"--children", "DIR", "serve each export name as its own child DIR/NAME.vhd", nullptr,
        Completes::kFolder},
       {"--read-only", nullptr, "serve without writing"},
       {"--socket", "PATH", "the Unix socket to listen on", nullptr, Completes::kFile},
       {"--listen", "ADDRESS:PORT", "listen on TCP instead ([ADDRESS]:PORT for IPv6)"},
       {"--tls", "DIR", "require TLS, with nbdkit's certificates folder DIR", nullptr,
        Completes::kFolder},
       {"--export-name", "NAME", "the export name clients must ask for (a single disk)"},
       {"--fork", nullptr, "return once serving, leaving the server in the background"},
       {"--pid-file", "FILE", "write the serving process's id to FILE", nullptr, Completes::kFile}},
      {"ktvhd serve /srv/vm/child.vhd", "ktvhd serve /srv/vm/base.vhd --children /srv/vm/desks",
       "ktvhd serve /srv/vm/base.vhd --read-only --listen 127.0.0.1:10809 --json",
       "ktvhd serve /srv/vm/vm1.vhd --export-name vm1 --fork --pid-file /run/vm1.pid"},
      {"disk: the path given", "uri: what clients connect to (NAME: the export name)",
       "socket: the Unix socket, or null", "children: the children's folder, or null",
       "export_name: the export name clients must ask for, or null", "read_only: true or false",
       "tls: true or false"},
  };
}

}  // namespace ktvhd_tool
