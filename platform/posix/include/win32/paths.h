// Shell path utilities (the shlwapi part of the platform). On POSIX '/' is
// the separator and a path is absolute when it starts with '/'.
#pragma once

#include "types.h"

KTPLAT_BEGIN_DECLS

KTPLAT_API LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
KTPLAT_API BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);
KTPLAT_API BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
KTPLAT_API BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);

KTPLAT_END_DECLS
