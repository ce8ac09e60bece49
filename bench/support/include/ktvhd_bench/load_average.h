// The machine's load, printed beside every benchmark's figures: a busy
// neighbour slows the baselines and ours alike, but it is worth knowing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace ktvhd_bench {

// The 1, 5 and 15 minute load averages ("1.02 0.80 0.51"), or "" if unknown.
inline std::string LoadAverage() {
  char text[128] = {};
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return "";
  std::string load(text, static_cast<size_t>(n));
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = load.find(' ', end + 1);
  return load.substr(0, end);
}

}  // namespace ktvhd_bench
