// Running the independent VHD tools used as oracles.
#pragma once

#include <string>
#include <vector>

// HaveTool(name), the reasons a test skips for, and KTVHD_LEFT_OUT.
#include "ktvhd_test/environment.h"
#include "ktvhd_test/left_out.h"

namespace vhd_test {

struct ToolResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv (argv[0] looked up on PATH), waiting at most timeout_seconds.
ToolResult RunTool(const std::vector<std::string>& argv, int timeout_seconds = 60);

}  // namespace vhd_test
