// Shell path utilities (the shlwapi part of the platform). On POSIX '/' is
// the separator and a path is absolute when it starts with '/'.
#pragma once

#include "types.h"

KTVHD_PLATFORM_BEGIN_DECLS

KTVHD_PLATFORM_API LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
KTVHD_PLATFORM_API BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);
KTVHD_PLATFORM_API BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
KTVHD_PLATFORM_API BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);

KTVHD_PLATFORM_END_DECLS
