// ktvhd serve: a disk over NBD until interrupted.
#include <cstdio>

#include "serve/serve_command.h"
#include "toolkit/foreign_image.h"
#include "host/host_system.h"
#include "nbd_serving.h"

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

}  // namespace

int RunServe(const CommandContext& context) {
  ServeRequest request;
  request.disk = PathArgument(context.args.positionals.at(0));
  request.read_only = context.args.Has("--read-only");
  if (const std::string* children = context.args.Value("--children")) {
    request.children = PathArgument(*children);
  }
  if (const std::string* tls = context.args.Value("--tls"))
    request.tls_certificates = PathArgument(*tls);
  const std::string* socket = context.args.Value("--socket");
  const std::string* listen = context.args.Value("--listen");
  if (socket != nullptr && listen != nullptr) {
    return ReportUsageError(context.console, &context.definition,
                            "--socket and --listen exclude each other");
  }
  if (listen != nullptr) {
    if (!SplitListen(*listen, &request.address, &request.port)) {
      return ReportUsageError(
          context.console, &context.definition,
          "--listen takes ADDRESS:PORT (port 1 to 65535), not \"" + *listen + "\"");
    }
  } else if (socket != nullptr) {
    request.socket = PathArgument(*socket);
  }
  if (const std::string* name = context.args.Value("--export-name")) {
    if (!request.children.empty()) {
      return ReportUsageError(context.console, &context.definition,
                              "--export-name names the one export of a single disk; with "
                              "--children the export name a client asks for names its child");
    }
    request.export_name = *name;
  }
  if (const std::string* pid_file = context.args.Value("--pid-file"))
    request.pid_file = PathArgument(*pid_file);

  uint64_t size = 0;
  if (!FileSize(request.disk, &size)) {
    return ReportServeFailure(context, request.disk, "no such file, or it cannot be examined");
  }
  if (MaybeFailure foreign = ForeignDiskRefusal("serve", request.disk)) {
    return ReportFailure(context, *foreign);
  }

  if (context.args.Has("--fork")) {
    int server_status = -1;
    std::string error;
    switch (ForkServer(context.console.results(), &server_status, &error)) {
      case ForkOutcome::kServer:
        break;
      case ForkOutcome::kServerReady:
        return kExitSuccess;
      case ForkOutcome::kServerEnded:
        // The server has said why, unless a signal ended it.
        if (server_status > 128) {
          return ReportServeFailure(context, request.disk,
                                    "the server was killed by signal " +
                                        std::to_string(server_status - 128) +
                                        " before it was ready");
        }
        return kExitFailed;
      case ForkOutcome::kFailed:
        return ReportServeFailure(context, request.disk, error);
    }
  }

  auto ready = [&]() {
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
  };
  int exit_status = -1;
  std::string error;
  const bool served = ServeUntilStopped(&request, ready, &exit_status, &error);
  if (!served) return ReportServeFailure(context, request.disk, error);
  if (!context.args.json) context.console.Out("stopped serving " + request.disk);
  return exit_status == 0 ? kExitSuccess : kExitFailed;
}

}  // namespace ktvhd_tool
