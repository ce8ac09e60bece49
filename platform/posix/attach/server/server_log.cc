/*
 * Callers pass printf-style text without a line end; the pid prefix and the newline are added
 * here.
 */
#include "server_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace attach {

void ServerLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "ktvhd-attachd[%d]: ", static_cast<int>(getpid()));
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

}  // namespace attach
