#include "nbd_serving.h"

namespace ktvhd_tool {

std::string ServeUri(const ServeRequest&) { return std::string(); }

bool ServeUntilStopped(ServeRequest*, const std::function<void()>&, int* exit_status,
                       std::string* error) {
  *exit_status = -1;
  *error = "serving over NBD needs nbdkit, which this system does not have";
  return false;
}

ForkOutcome ForkServer(FILE*, int* exit_status, std::string* error) {
  *exit_status = -1;
  *error = "serving over NBD needs nbdkit, which this system does not have";
  return ForkOutcome::kFailed;
}

}  // namespace ktvhd_tool
