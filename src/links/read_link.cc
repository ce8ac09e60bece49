// ReadLink: the link text of a text link, junction or symbolic link.
#include "boundary/platform.h"
#include "ktvhd.h"
#include "links/reparse_target.h"
#include "links/text_limits.h"

uint32_t ReadLink(const KTVHD_WCHAR* link, KTVHD_WCHAR* buffer) {
  const DWORD attributes = GetFileAttributesW(link);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ktvhd::ReadReparseTarget(link, buffer);
  const uint32_t count = Cat(link, buffer);
  // A full window cannot be a link text (those are at most 518 bytes) and
  // may go on past what was read.
  if (count >= ktvhd::kTextWindowBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return count;
}
