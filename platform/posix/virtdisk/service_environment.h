// The service's one way to the machine: files, clock and randomness (the
// engine's environment), the attachment client's environment, and the
// privilege check, all from one attach/environment.h Environment. Every call
// asks for it rather than reaching for the system's parts itself, so that
// tests can run the service's logic over a double
// (virtdisk/testing/virtdisk/service_environment.h).
#pragma once

#include "attach/environment.h"

namespace virtdisk {

attach::Environment& Environment();

}  // namespace virtdisk
