// Run-time lookup of entry points in a system module. The one system module
// the library asks for is NTDLL; it lives inside this library, so its handle
// is a pseudo value and its exports a fixed table.
#include <string.h>

#include "win32/crt.h"
#include "win32/errors.h"
#include "win32/system.h"

namespace {

struct ModuleExport {
  const char* name;
  FARPROC address;
};

struct PseudoModule {
  const char16_t* const* names;  // as GetModuleHandleW accepts them, any case
  const ModuleExport* exports;
  size_t export_count;
};

// Entry points travel as FARPROC, as on the platform; the detour through
// void (*)(void), the generic function pointer, says the cast is meant.
template <typename Function>
FARPROC AsProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

const char16_t* const kNtdllNames[] = {u"ntdll", u"ntdll.dll", nullptr};
const ModuleExport kNtdllExports[] = {
    {"RtlDosPathNameToNtPathName_U", AsProc(&RtlDosPathNameToNtPathName_U)},
    {"RtlFreeUnicodeString", AsProc(&RtlFreeUnicodeString)},
};
const PseudoModule kNtdll = {kNtdllNames, kNtdllExports,
                             sizeof(kNtdllExports) / sizeof(kNtdllExports[0])};

// The program's own module (GetModuleHandleW(NULL)): it exports nothing we
// can look up.
const PseudoModule kProgram = {nullptr, nullptr, 0};

HMODULE ToHandle(const PseudoModule* module) {
  return const_cast<void*>(static_cast<const void*>(module));
}

}  // namespace

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return ToHandle(&kProgram);
  for (const char16_t* const* name = kNtdll.names; *name != nullptr; ++name) {
    if (_wcsicmp(lpModuleName, *name) == 0) return ToHandle(&kNtdll);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  const PseudoModule* module = nullptr;
  if (hModule == ToHandle(&kNtdll)) module = &kNtdll;
  if (hModule == ToHandle(&kProgram)) module = &kProgram;
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Values below 64K are export ordinals, which no module here has.
  if (reinterpret_cast<uintptr_t>(lpProcName) >= 0x10000) {
    for (size_t i = 0; i < module->export_count; ++i) {
      if (strcmp(module->exports[i].name, lpProcName) == 0) return module->exports[i].address;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}
