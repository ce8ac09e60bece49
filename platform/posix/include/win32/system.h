// Per-thread last-error value, debugger output, module lookup, UTF-8 text and the two
// NT path entry points (the kernel32/ntdll part of the platform).
#pragma once

#include "types.h"

KTPLAT_BEGIN_DECLS

KTPLAT_API DWORD WINAPI GetLastError(void);
KTPLAT_API void WINAPI SetLastError(DWORD dwErrCode);
KTPLAT_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
KTPLAT_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
KTPLAT_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
KTPLAT_API int WINAPI lstrlenW(LPCWSTR lpString);

// Wide text to UTF-8 (CP_UTF8 is the one code page offered).
#define CP_UTF8 65001u
typedef const WCHAR* LPCWCH;
typedef const CHAR* LPCCH;
typedef CHAR* LPSTR;
KTPLAT_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

// Looked up at run time through GetProcAddress(GetModuleHandleW(u"NTDLL"), ...),
// exactly as on Windows; declared here so the platform can export them.
KTPLAT_API BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(PCWSTR DosFileName,
                                                      PUNICODE_STRING NtFileName, PWSTR* FilePart,
                                                      PVOID RelativeName);
KTPLAT_API void NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

KTPLAT_END_DECLS
