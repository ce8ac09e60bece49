// Per-thread last-error value, debugger output, module lookup, UTF-8 text and the two
// NT path entry points (the kernel32/ntdll part of the platform).
#pragma once

#include "types.h"

KTVHD_PLATFORM_BEGIN_DECLS

KTVHD_PLATFORM_API DWORD WINAPI GetLastError(void);
KTVHD_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);
KTVHD_PLATFORM_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
KTVHD_PLATFORM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
KTVHD_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
KTVHD_PLATFORM_API int WINAPI lstrlenW(LPCWSTR lpString);

// Wide text to UTF-8 (CP_UTF8 is the one code page offered).
#define CP_UTF8 65001u
typedef const WCHAR* LPCWCH;
typedef const CHAR* LPCCH;
typedef CHAR* LPSTR;
KTVHD_PLATFORM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags,
                                                  LPCWCH lpWideCharStr, int cchWideChar,
                                                  LPSTR lpMultiByteStr, int cbMultiByte,
                                                  LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

// Looked up at run time through GetProcAddress(GetModuleHandleW(u"NTDLL"), ...),
// exactly as on Windows; declared here so the platform can export them.
KTVHD_PLATFORM_API BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(PCWSTR DosFileName,
                                                              PUNICODE_STRING NtFileName,
                                                              PWSTR* FilePart, PVOID RelativeName);
KTVHD_PLATFORM_API void NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

KTVHD_PLATFORM_END_DECLS
