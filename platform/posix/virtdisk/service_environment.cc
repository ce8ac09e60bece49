/*
 * Picks the environment the service works in: the one last given to UseEnvironment, or the
 * system's when that is null.
 */
#include "service_environment.h"

#include <atomic>

#include "virtdisk/service_environment.h"

namespace virtdisk {

namespace {

std::atomic<attach::Environment*> chosen{nullptr};

}  // namespace

attach::Environment& Environment() {
  attach::Environment* env = chosen.load();
  return env != nullptr ? *env : attach::SystemEnvironment();
}

void UseEnvironment(attach::Environment* env) { chosen.store(env); }

}  // namespace virtdisk
