// KTVHD: VHD virtual disk files and the link files that name them.
//
// Every function here is exported under its undecorated name. Results are
// 32-bit integers; where a contract below says so, failure detail is left in
// the calling thread's last-error value: GetLastError, the system's on
// Windows, and on Linux declared below and provided by this library.
// Where a contract says nothing about the last-error value after a failure,
// its value is not promised. No function lets an exception escape, keeps a
// pointer to the caller's data, or keeps anything open after it returns,
// except a permanent attachment made by KTVHD_Attach.
//
// Threads: any function may be called from several threads at once, on
// separate disks, links and files and on the same disk. Each call on a disk
// sees it whole; one that cannot share the disk with a call in progress (of
// any thread or process) fails with 32 (ERROR_SHARING_VIOLATION). Each
// thread has its own last-error value. A CStringW object is used by one
// thread at a time.
//
// Paths are NUL-terminated wide text of at most 259 characters. A "caller
// buffer" is a wide-character array of at least 261 characters.
//
// Disk functions write one diagnostic line per failed step, "[KT-VHD]"
// followed by the message, to the debug output and to standard output. On
// Linux the environment variable KTVHD_DIAGNOSTICS, read at each line,
// changes that: "stderr" writes the line to standard error instead of
// standard output (the debug output, the system log at debug priority,
// still gets it), "off" writes it nowhere; unset or any other value keeps
// the default.
#ifndef KTVHD_H
#define KTVHD_H

#include <stdint.h>

#if defined(_WIN32)
#include <guiddef.h>
#include <wchar.h>
typedef wchar_t KTVHD_WCHAR;
#if defined(KTVHD_BUILDING)
#define KTVHD_API __declspec(dllexport)
#else
#define KTVHD_API __declspec(dllimport)
#endif
#else
// One UTF-16 code unit: wchar_t is 32 bits here.
typedef char16_t KTVHD_WCHAR;
#define KTVHD_API __attribute__((visibility("default")))
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif
#endif

#if defined(KTVHD_WITH_MFC)
// The platform's class library, shared-library build: host and library must
// use the same build of it.
#include <afxstr.h>
typedef CStringW KTVHD_CString;
#else
// The boundary string object where the platform's class library is absent:
// the member names of its wide CString, so host code written for it compiles
// unchanged. Off Windows its members live in the library, and memory is
// allocated and freed inside the library only. On Windows they are defined
// inline (ktvhd_string_inline.h), so the DLL exports nothing but the flat
// table below; there each heap block records the release function of the
// module that allocated it, so host and library may use different C runtimes.
#if defined(_WIN32)
#define KTVHD_STRING_API
#else
#define KTVHD_STRING_API KTVHD_API
#endif
class KTVHD_STRING_API CStringW {
 public:
  typedef KTVHD_WCHAR XCHAR;
  typedef KTVHD_WCHAR* PXSTR;
  typedef const KTVHD_WCHAR* PCXSTR;

  CStringW();
  CStringW(PCXSTR text);  // NOLINT: implicit, as in the class library
  CStringW(const CStringW& other);
  CStringW(CStringW&& other) noexcept;
  ~CStringW();

  CStringW& operator=(PCXSTR text);
  CStringW& operator=(const CStringW& other);
  CStringW& operator=(CStringW&& other) noexcept;

  int GetLength() const;
  bool IsEmpty() const;
  void Empty();
  PCXSTR GetString() const;
  operator PCXSTR() const;  // NOLINT: implicit, as in the class library
  XCHAR GetAt(int index) const;

  // A writable buffer of at least minLength characters plus a terminator;
  // ReleaseBuffer fixes the length (-1: up to the first NUL).
  PXSTR GetBuffer(int minLength);
  PXSTR GetBuffer();
  void ReleaseBuffer(int newLength = -1);

  CStringW& MakeUpper();
  CStringW& MakeLower();

  bool operator==(const CStringW& other) const;
  bool operator!=(const CStringW& other) const { return !(*this == other); }

 private:
  void Reserve(int capacity);

  KTVHD_WCHAR* data_;  // always NUL-terminated; never null
  int length_;
  int capacity_;  // characters available before the terminator slot
};
typedef CStringW CString;
typedef CStringW KTVHD_CString;
#if defined(_WIN32)
#include "ktvhd_string_inline.h"
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
// ---- The last error ------------------------------------------------------
// The calling thread's last-error value, with the platform's signatures
// (DWORD is a 32-bit unsigned integer). Each thread has its own.
KTVHD_API uint32_t GetLastError(void);
KTVHD_API void SetLastError(uint32_t code);
#endif

// ---- Data exports --------------------------------------------------------
// Extension that marks a link file: ".ktl".
KTVHD_API extern const KTVHD_WCHAR* const KT_EXT_LNK;
// A second extension offered to hosts: ".ktv". Nothing in the library uses it.
KTVHD_API extern const KTVHD_WCHAR* const KT_EXT_VER;

// ---- Wide-text files -----------------------------------------------------
// Writes count characters of text (1..259) as raw UTF-16LE, no mark, no
// terminator, replacing the file. 1 on success with last-error 0. 0 on
// failure: 1784 for a count out of range (the file is not touched), the
// open's error, the write's error, or 29 (ERROR_WRITE_FAULT) for a short write.
KTVHD_API int32_t Echo(const KTVHD_WCHAR* path, const KTVHD_WCHAR* text, int32_t count);

// Reads up to 520 bytes of the file into buffer (at least 261 characters)
// and stores a 16-bit zero after the bytes read. Returns the number of bytes
// read; 0 when the file cannot be opened (the open's error as last-error).
// Last-error 0 on a full read, 8 when the content fills the 520-byte window
// (520 is returned), or the read's error.
KTVHD_API uint32_t Cat(const KTVHD_WCHAR* path, KTVHD_WCHAR* buffer);

// 1 when both files have the same whole content (two empty files are the
// same). 0 when they differ, or when either cannot be opened (the open's
// error as last-error).
KTVHD_API int32_t Same(const KTVHD_WCHAR* first, const KTVHD_WCHAR* second);

// ---- Links ---------------------------------------------------------------
// junction == 0: writes a text link holding target unchanged (as Echo: 0 with
// 1784 for an empty or over-long target; an empty one creates nothing).
// junction != 0: creates an empty directory at link carrying a mount-point
// reparse point to target's full path; on failure nothing is left behind and
// an existing object at link is not touched. 1 on success, 0 on failure.
KTVHD_API int32_t MakeLink(const KTVHD_WCHAR* link, const KTVHD_WCHAR* target, int32_t junction);

// Reads a link's text into buffer: a text link's content (the count is its
// byte count), or a junction's or symbolic link's print name (the count is
// in characters). 0 on failure: a missing path, a reparse point of another
// tag or an empty name (last-error 0), a text link of 520 bytes or more (8).
KTVHD_API uint32_t ReadLink(const KTVHD_WCHAR* link, KTVHD_WCHAR* buffer);

// Reads a link as ReadLink does and resolves a relative link text against
// the link's folder into buffer. Returns ReadLink's count for an absolute
// text, the resolved length in characters for a relative one; 0 on failure
// (206 when the resolved path would exceed 259 characters).
KTVHD_API uint32_t ReparseLink(const KTVHD_WCHAR* link, KTVHD_WCHAR* buffer);

// 1 when path carries the ".ktl" extension (any letter case) and resolves
// through ReparseLink into buffer; 0 otherwise, without touching the file
// system when the extension is absent or path is null.
KTVHD_API int32_t KTVHD_ReparseLink(const KTVHD_WCHAR* path, KTVHD_WCHAR* buffer);

// ---- Creation, attachment and presence ------------------------------------
// Creates a dynamic disk of sizeMB mebibytes (parent null) or a differencing
// disk of parent (a ".ktl" parent is resolved; sizeMB then only appears in
// the diagnostic line). 1 on success; 0 with the service's code as last-error.
KTVHD_API int32_t KTVHD_Create(const KTVHD_WCHAR* parent, const KTVHD_WCHAR* path, uint32_t sizeMB);

// Attaches the disk with permanent lifetime (until KTVHD_Detach), read-only
// and/or without a drive letter when asked. 1 on success; 0 with the
// service's (or the failed open's) code as last-error.
KTVHD_API int32_t KTVHD_Attach(const KTVHD_WCHAR* path, int32_t readOnly, int32_t noDriveLetter);

// Detaches an attached disk. 1 on success; 0 with the failed open's or the
// service's code as last-error (21 when the disk is not attached).
KTVHD_API int32_t KTVHD_Detach(const KTVHD_WCHAR* path);

// 1 when the disk is attached, else 0. Writes a line only for a failed open.
KTVHD_API int32_t KTVHD_Online(const KTVHD_WCHAR* path);

// The attached disk's device path into device (its length is the path's
// character count). 1 on success; 0 with the code as last-error (device is
// then empty).
KTVHD_API int32_t KTVHD_GetPhysicalPath(const KTVHD_WCHAR* path, KTVHD_CString& device);

// 1 when the volume or disk device (isDisk != 0) at path depends on at least
// one virtual disk; 0 otherwise, with the reason as last-error (0xC03A0015
// for an object that is not backed by a virtual disk).
KTVHD_API int32_t KTVHD_IsVHDDevice(const KTVHD_WCHAR* path, int32_t isDisk);

// ---- Chains and identity ---------------------------------------------------
// Merges the child and the depth-1 disks below it into the ancestor depth
// levels down. Afterwards the target reads as the child read; the child and
// the disks in between are left in place but no longer describe a consistent
// disk. 1 on success; 0 with the code as last-error.
KTVHD_API int32_t KTVHD_Merge(const KTVHD_WCHAR* path, uint32_t depth);

// Full compaction of a dynamic or differencing disk. 1 on success; 0 with
// the code as last-error.
KTVHD_API int32_t KTVHD_Compact(const KTVHD_WCHAR* path);

// The child's parent path (resolved, or its first recorded location) into
// parent. Sets last-error on every path after a successful open: 0 (result
// 1), 8, 0xFFFFFFFF for an empty location, 0xC03A001B for a base disk (parent
// emptied), or the service's code.
KTVHD_API int32_t KTVHD_GetParentPath(const KTVHD_WCHAR* path, KTVHD_CString& parent);

// Points the child at a new parent path (used unchanged). 1 on success; 0
// with the code as last-error.
KTVHD_API int32_t KTVHD_SetParentPath(const KTVHD_WCHAR* path, const KTVHD_CString& parent);

// The parent's identifier as the child records it / the disk's own
// identifier. 1 on success; 0 leaves *id untouched, with the code as last-error.
KTVHD_API int32_t KTVHD_GetParentGUID(const KTVHD_WCHAR* path, GUID* id);
KTVHD_API int32_t KTVHD_GetGUID(const KTVHD_WCHAR* path, GUID* id);

// Rewrites the disk's identifier with the 16 bytes at *id. 1 on success; 0
// with the code as last-error.
KTVHD_API int32_t KTVHD_SetGUID(const KTVHD_WCHAR* path, const GUID* id);

// The identifier's 36-character text, upper case, into text. Returns 1 on
// success; on failure the conversion's non-zero status, text untouched.
KTVHD_API int32_t KTVHD_GUID2CString(const GUID* id, KTVHD_CString& text);

// Parses the 36-character text into *id; its hex digits may be of either
// letter case, in any mix. 1 or 0 (a refused text leaves *id untouched).
KTVHD_API int32_t KTVHD_CString2GUID(const KTVHD_CString& text, GUID* id);

#ifdef __cplusplus
}
#endif

#endif  // KTVHD_H
