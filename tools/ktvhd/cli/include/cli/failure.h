// One failed step: what was being done, to which path, by which library
// call, and the platform error number it left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/json_text.h"

namespace ktvhd_tool {

struct Failure {
  std::string action;  // "read the identifier of", completed by the path
  std::string path;
  std::string detail;  // optional, follows the path: " into its parent"
  std::string call;    // the export that failed; empty when no call was made
  uint32_t code = 0;
  std::string cause;  // optional: the real cause in words and the next step;
                      // shown instead of the code's general meaning
  std::string hint;   // optional: what the code means in this situation
};

using MaybeFailure = std::optional<Failure>;

// "cannot read the identifier of /srv/base.vhd: KTVHD_GetGUID failed with
// error 2 (ERROR_FILE_NOT_FOUND): the file does not exist"
std::string FailureText(const Failure& failure);

// {"action":...,"path":...,"call":...,"code":2,"name":...,"meaning":...}
JsonObject FailureJson(const Failure& failure);

// A path as one word of a command a cause suggests, so that pasting the
// command passes the path whole and runs nothing the name holds: as it is
// when it holds only characters no shell reads specially, else quoted
// ('...' for a POSIX shell, with each ' as '\''; "..." on Windows, where a
// path holds no ").
std::string ShellWord(const std::string& text);

}  // namespace ktvhd_tool
