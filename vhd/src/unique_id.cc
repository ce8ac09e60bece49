#include "vhd/unique_id.h"

#include <errno.h>
#include <sys/random.h>

namespace vhd {

Status NewRandomUniqueId(UniqueId* id) {
  size_t filled = 0;
  while (filled < id->size()) {
    ssize_t n = getrandom(id->data() + filled, id->size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    filled += static_cast<size_t>(n);
  }
  (*id)[6] = static_cast<uint8_t>(((*id)[6] & 0x0F) | 0x40);
  (*id)[8] = static_cast<uint8_t>(((*id)[8] & 0x3F) | 0x80);
  return kOk;
}

}  // namespace vhd
