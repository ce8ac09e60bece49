#include "attach/server_protocol.h"

#include <stdlib.h>

#include "vhd/chain.h"
#include "win32/errors.h"

namespace attach {

static_assert(kMaxLevels == vhd::kMaxChainDepth,
              "an attachment carries every level of a chain that opens");

std::vector<std::string> FormatServerArguments(const ServerOptions& options) {
  std::vector<std::string> args = {"--state-dir", options.state_dir, "--backend",
                                   options.backend == Backend::kRaw ? "raw" : "vhd"};
  if (options.read_only) args.push_back("--read-only");
  if (options.permanent) args.push_back("--permanent");
  if (options.no_drive_letter) args.push_back("--no-drive-letter");
  if (options.max_request_kib != 0) {
    args.push_back("--max-request-kib");
    args.push_back(std::to_string(options.max_request_kib));
  }
  if (options.threads != 0) {
    args.push_back("--threads");
    args.push_back(std::to_string(options.threads));
  }
  if (options.fuse_ring) args.push_back("--fuse-ring");
  for (const std::string& path : options.level_paths) {
    args.push_back("--level");
    args.push_back(path);
  }
  return args;
}

namespace {

bool ParseCount(const std::string& text, unsigned limit, unsigned* value) {
  if (text.empty() || text.size() > 9) return false;
  unsigned result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<unsigned>(c - '0');
  }
  if (result == 0 || result > limit) return false;
  *value = result;
  return true;
}

}  // namespace

bool ParseServerArguments(int argc, const char* const* argv, ServerOptions* options,
                          std::string* error) {
  *options = ServerOptions();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--read-only") {
      options->read_only = true;
    } else if (arg == "--permanent") {
      options->permanent = true;
    } else if (arg == "--no-drive-letter") {
      options->no_drive_letter = true;
    } else if (arg == "--fuse-ring") {
      options->fuse_ring = true;
    } else if (arg == "--no-fuse-ring") {
      // What clients said before /dev/fuse became the default: a server
      // installed over a running one may still be started with it.
      options->fuse_ring = false;
    } else if (arg == "--state-dir" && has_value) {
      options->state_dir = argv[++i];
    } else if (arg == "--backend" && has_value) {
      const std::string kind = argv[++i];
      if (kind == "vhd") {
        options->backend = Backend::kVhd;
      } else if (kind == "raw") {
        options->backend = Backend::kRaw;
      } else {
        *error = "unknown backend " + kind;
        return false;
      }
    } else if (arg == "--level" && has_value) {
      options->level_paths.push_back(argv[++i]);
    } else if (arg == "--max-request-kib" && has_value) {
      if (!ParseCount(argv[++i], 1024, &options->max_request_kib)) {
        *error = "bad request size";
        return false;
      }
    } else if (arg == "--threads" && has_value) {
      if (!ParseCount(argv[++i], 256, &options->threads)) {
        *error = "bad thread count";
        return false;
      }
    } else {
      *error = "unexpected argument " + arg;
      return false;
    }
  }
  if (options->state_dir.empty() || options->state_dir[0] != '/') {
    *error = "no absolute --state-dir";
    return false;
  }
  if (options->level_paths.empty() || options->level_paths.size() > kMaxLevels) {
    *error = "need 1 to " + std::to_string(kMaxLevels) + " --level paths";
    return false;
  }
  if (options->backend == Backend::kRaw && options->level_paths.size() != 1) {
    *error = "a raw disk has one level";
    return false;
  }
  return true;
}

std::string FormatReadyReport(const std::string& device) { return "ready " + device + "\n"; }

std::string FormatErrorReport(DWORD code) { return "error " + std::to_string(code) + "\n"; }

bool ParseReport(const std::string& line, DWORD* code, std::string* device) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  static const std::string kReady = "ready /dev/";
  static const std::string kError = "error ";
  if (text.compare(0, kReady.size(), kReady) == 0 && text.size() > kReady.size()) {
    *code = ERROR_SUCCESS;
    *device = text.substr(6);
    return true;
  }
  if (text.compare(0, kError.size(), kError) == 0 && text.size() > kError.size()) {
    const std::string digits = text.substr(kError.size());
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 0xFFFFFFFFull) return false;
    *code = static_cast<DWORD>(value);
    return true;
  }
  return false;
}

}  // namespace attach
