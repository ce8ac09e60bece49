// MakeLink: a text link (the target path as a wide-text file) or a junction.
#include "boundary/platform.h"
#include "ktvhd.h"
#include "links/junction.h"

int32_t MakeLink(const KTVHD_WCHAR* link, const KTVHD_WCHAR* target, int32_t junction) {
  if (junction != 0) return ktvhd::MakeJunction(link, target);
  // An empty target is refused without touching the file system; Echo
  // refuses one that is too long (1784) before it opens anything.
  const int length = lstrlenW(target);
  if (length == 0) return 0;
  return Echo(link, target, length);
}
