#include "service_environment.h"

#include <atomic>

#include "virtdisk/service_environment.h"

namespace ktvirtdisk {

namespace {

std::atomic<ktattach::Environment*> chosen{nullptr};

}  // namespace

ktattach::Environment& Environment() {
  ktattach::Environment* env = chosen.load();
  return env != nullptr ? *env : ktattach::SystemEnvironment();
}

void UseEnvironment(ktattach::Environment* env) { chosen.store(env); }

}  // namespace ktvirtdisk
