#include "vhd/unique_id.h"

namespace vhd {

Status NewRandomUniqueId(Env& env, UniqueId* id) {
  KTVHD_RETURN_IF_ERROR(env.FillRandom(id->data(), id->size()));
  (*id)[6] = static_cast<uint8_t>(((*id)[6] & 0x0F) | 0x40);
  (*id)[8] = static_cast<uint8_t>(((*id)[8] & 0x3F) | 0x80);
  return kOk;
}

}  // namespace vhd
