// The two NTDLL entry points the library looks up at run time. The NT form
// of a full path "/dir/x" is "\??\/dir/x": the object-manager prefix the
// platform puts before a DOS path, followed by the full path unchanged.
#include <stdlib.h>

#include <string>

#include "base/full_path.h"
#include "win32/errors.h"
#include "win32/system.h"

namespace {
constexpr char16_t kNtPrefix[] = u"\\??\\";
constexpr size_t kLargestCountedBytes = 0xFFFE;  // USHORT, whole characters
}  // namespace

BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(PCWSTR DosFileName, PUNICODE_STRING NtFileName,
                                           PWSTR* FilePart, PVOID RelativeName) {
  // The relative-name output only ever describes a handle-relative form,
  // which this platform never produces; callers pass null.
  (void)RelativeName;
  if (DosFileName == nullptr || NtFileName == nullptr) return FALSE;
  std::u16string nt;
  size_t file_part = 0;
  try {
    std::u16string full;
    DWORD error = 0;
    if (!base::MakeFullPath(DosFileName, &full, &error)) return FALSE;
    nt = kNtPrefix;
    file_part = nt.size() + base::FilePartOffset(full);
    nt += full;
  } catch (...) {
    return FALSE;
  }
  const size_t bytes = nt.size() * sizeof(WCHAR);
  if (bytes + sizeof(WCHAR) > kLargestCountedBytes) return FALSE;
  WCHAR* buffer = static_cast<WCHAR*>(malloc(bytes + sizeof(WCHAR)));
  if (buffer == nullptr) return FALSE;
  nt.copy(buffer, nt.size());
  buffer[nt.size()] = 0;
  NtFileName->Buffer = buffer;
  NtFileName->Length = static_cast<USHORT>(bytes);
  NtFileName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  if (FilePart != nullptr) *FilePart = file_part < nt.size() ? buffer + file_part : nullptr;
  return TRUE;
}

void NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString == nullptr) return;
  free(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = 0;
  UnicodeString->MaximumLength = 0;
}
