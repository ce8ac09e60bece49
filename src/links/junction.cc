#include "links/junction.h"

#include <string.h>

#include "boundary/platform.h"
#include "boundary/scoped_handle.h"
#include "links/reparse_layout.h"
#include "links/text_limits.h"

namespace ktvhd {
namespace {

typedef BOOLEAN(NTAPI* DosPathToNtPathFunction)(PCWSTR, PUNICODE_STRING, PWSTR*, PVOID);
typedef void(NTAPI* FreeUnicodeStringFunction)(PUNICODE_STRING);

// FARPROC is a generic function pointer; the detour through void (*)(void)
// tells the compiler the conversion to the entry point's real type is meant.
template <typename Function>
Function EntryPoint(HMODULE module, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(proc));
}

// The system-allocated NT form of a path, released on every path out.
class NtPath {
 public:
  explicit NtPath(FreeUnicodeStringFunction free_function) : free_(free_function) {
    memset(&text_, 0, sizeof(text_));
  }
  ~NtPath() {
    if (obtained_) free_(&text_);
  }
  NtPath(const NtPath&) = delete;
  NtPath& operator=(const NtPath&) = delete;

  bool Convert(DosPathToNtPathFunction convert, PCWSTR full_path) {
    obtained_ = convert(full_path, &text_, nullptr, nullptr) != FALSE;
    return obtained_;
  }
  const UNICODE_STRING& text() const { return text_; }

 private:
  FreeUnicodeStringFunction free_;
  UNICODE_STRING text_;
  bool obtained_ = false;
};

// Largest reparse data MakeJunction builds: the NT form may add a prefix of
// a few characters to the 259 of the full path, and each name has its NUL.
constexpr size_t kLongestNtPathBytes = (kLongestLinkText + 8) * sizeof(WCHAR);
constexpr size_t kJunctionBufferBytes = kMountPointNameArea + kLongestNtPathBytes + sizeof(WCHAR) +
                                        kLongestLinkText * sizeof(WCHAR) + sizeof(WCHAR);

// Fills data with the mount-point reparse data for the two names; returns
// its size, or 0 when it would not fit.
size_t BuildMountPoint(const UNICODE_STRING& nt_path, const WCHAR* full_path,
                       size_t full_path_chars, unsigned char* data) {
  const size_t substitute_bytes = nt_path.Length;
  const size_t print_bytes = full_path_chars * sizeof(WCHAR);
  const size_t total = substitute_bytes + print_bytes + kMountPointNameArea + 2 * sizeof(WCHAR);
  if (substitute_bytes > kLongestNtPathBytes || total > kJunctionBufferBytes) return 0;
  memset(data, 0, total);
  Store32(data + kReparseTagOffset, kTagMountPoint);
  Store16(data + kReparseDataLengthOffset, static_cast<uint16_t>(total - kReparseHeaderBytes));
  Store16(data + kSubstituteNameOffsetField, 0);
  Store16(data + kSubstituteNameLengthField, static_cast<uint16_t>(substitute_bytes));
  Store16(data + kPrintNameOffsetField, static_cast<uint16_t>(substitute_bytes + sizeof(WCHAR)));
  Store16(data + kPrintNameLengthField, static_cast<uint16_t>(print_bytes));
  // Name area: the NT form and its NUL, then the full DOS form and its NUL
  // (the NULs are already there from the memset).
  unsigned char* names = data + kMountPointNameArea;
  memcpy(names, nt_path.Buffer, substitute_bytes);
  memcpy(names + substitute_bytes + sizeof(WCHAR), full_path, print_bytes);
  return total;
}

}  // namespace

int32_t MakeJunction(const KTVHD_WCHAR* link, const KTVHD_WCHAR* target) {
  HMODULE ntdll = GetModuleHandleW(KT_TEXT("NTDLL"));
  if (ntdll == nullptr) return 0;
  auto to_nt_path = EntryPoint<DosPathToNtPathFunction>(ntdll, "RtlDosPathNameToNtPathName_U");
  auto free_string = EntryPoint<FreeUnicodeStringFunction>(ntdll, "RtlFreeUnicodeString");
  if (to_nt_path == nullptr || free_string == nullptr) return 0;

  WCHAR full_path[kPathBufferChars];
  const DWORD full_chars = GetFullPathNameW(target, kPathBufferChars, full_path, nullptr);
  if (full_chars == 0 || full_chars >= static_cast<DWORD>(kPathBufferChars)) return 0;

  NtPath nt_path(free_string);
  if (!nt_path.Convert(to_nt_path, full_path)) return 0;

  // An existing object at link makes this fail: it is never reused.
  if (!CreateDirectoryW(link, nullptr)) return 0;
  bool done = false;
  {
    ScopedHandle directory(CreateFileW(link, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (directory.valid()) {
      // A function-local array, not the heap: the data is at most ~1.1 KB.
      unsigned char data[kJunctionBufferBytes];
      const size_t size = BuildMountPoint(nt_path.text(), full_path, full_chars, data);
      DWORD returned = 0;
      done = size != 0 &&
             DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, data,
                             static_cast<DWORD>(size), nullptr, 0, &returned, nullptr) != FALSE;
    }
  }  // the handle is closed before the directory can be removed
  if (!done) {
    RemoveDirectoryW(link);
    return 0;
  }
  return 1;
}

}  // namespace ktvhd
