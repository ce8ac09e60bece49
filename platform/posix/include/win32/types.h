// Basic Win32 types as our POSIX platform layer presents them.
//
// The library is written against the Win32 API surface. On Linux we provide
// that surface ourselves; the names and widths match the Windows x64 ABI so
// that record layouts (and their byte counts) are identical on both faces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KTVHD_PLATFORM_BEGIN_DECLS extern "C" {
#define KTVHD_PLATFORM_END_DECLS }
#else
#define KTVHD_PLATFORM_BEGIN_DECLS
#define KTVHD_PLATFORM_END_DECLS
#endif

// Everything declared here is implemented in one of our platform libraries,
// which export it as the system's libraries do on Windows.
#define KTVHD_PLATFORM_API __attribute__((visibility("default")))
#define WINAPI
#define APIENTRY
#define RPC_ENTRY
#define NTAPI

typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef uint64_t DWORD64;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef BOOL* LPBOOL;

// The library's wide character: one UTF-16 code unit. wchar_t is 32 bits
// on Linux, so it cannot be used for the platform's 16-bit text.
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWCH;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef char CHAR;
typedef const char* LPCSTR;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef intptr_t (*FARPROC)(void);
typedef void* PSECURITY_DESCRIPTOR;
typedef LONG NTSTATUS;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAX_PATH 260

// The GUID record: Data1-3 in host (little-endian) order, as on Windows.
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
typedef GUID UUID;
typedef GUID* LPGUID;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The x64 layout (32 bytes). Only the virtual disk service's merge and
// compaction run asynchronously (win32/synch.h says how an OVERLAPPED
// completes); the file calls refuse one.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes of the buffer
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
