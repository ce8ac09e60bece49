#include <ktvhd_platform.h>

#include "ktvhd_test/environment.h"

namespace ktvhd_test {

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string JunctionsLack(const std::string&) {
  if (!UnderWine()) return std::string();
  return std::string(kWineNoJunctions) + "Wine's file system keeps no junctions";
}

}  // namespace ktvhd_test
