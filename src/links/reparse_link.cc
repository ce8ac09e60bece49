// ReparseLink and KTVHD_ReparseLink: a link's text made into a usable path.
#include <string.h>

#include "boundary/platform.h"
#include "ktvhd.h"
#include "links/text_limits.h"

uint32_t ReparseLink(const KTVHD_WCHAR* link, KTVHD_WCHAR* buffer) {
  // Zeroed so that the text ends in a whole NUL character even after an
  // odd byte count.
  KTVHD_WCHAR text[ktvhd::kLinkBufferChars] = {};
  const uint32_t count = ReadLink(link, text);
  if (count == 0) return 0;
  if (!PathIsRelativeW(text)) {
    memcpy(buffer, text, (static_cast<size_t>(lstrlenW(text)) + 1) * sizeof(KTVHD_WCHAR));
    return count;
  }
  // A relative text is relative to the folder that holds the link.
  const int link_length = lstrlenW(link);
  if (link_length > ktvhd::kLongestLinkText) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (buffer != link) {
    memcpy(buffer, link, (static_cast<size_t>(link_length) + 1) * sizeof(KTVHD_WCHAR));
  }
  if (!PathRemoveFileSpecW(buffer)) return 0;
  // The joined text must be a path (at most 259 characters) before any
  // ".." in it is resolved.
  const int folder_length = lstrlenW(buffer);
  const bool needs_separator = folder_length > 0 && buffer[folder_length - 1] != KT_TEXT('/') &&
                               buffer[folder_length - 1] != KT_TEXT('\\');
  const int joined_length = folder_length + (needs_separator ? 1 : 0) + lstrlenW(text);
  if (joined_length > ktvhd::kLongestLinkText || !PathAppendW(buffer, text)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  return static_cast<uint32_t>(lstrlenW(buffer));
}

int32_t KTVHD_ReparseLink(const KTVHD_WCHAR* path, KTVHD_WCHAR* buffer) {
  if (path == nullptr) return 0;
  if (_wcsicmp(PathFindExtensionW(path), KT_EXT_LNK) != 0) return 0;
  return ReparseLink(path, buffer) != 0 ? 1 : 0;
}
