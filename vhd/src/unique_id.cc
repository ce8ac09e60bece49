#include "vhd/unique_id.h"

#include "byte_order.h"

namespace vhd {

Status NewRandomUniqueId(Env& env, UniqueId* id) {
  KTVHD_RETURN_IF_ERROR(env.FillRandom(id->data(), id->size()));
  (*id)[6] = static_cast<uint8_t>(((*id)[6] & 0x0F) | 0x40);
  (*id)[8] = static_cast<uint8_t>(((*id)[8] & 0x3F) | 0x80);
  return kOk;
}

GuidFields GuidFieldsOf(const UniqueId& id) {
  GuidFields g;
  g.data1 = LoadBE32(id.data());
  g.data2 = LoadBE16(id.data() + 4);
  g.data3 = LoadBE16(id.data() + 6);
  for (size_t i = 0; i < g.data4.size(); ++i) g.data4[i] = id[8 + i];
  return g;
}

UniqueId UniqueIdOf(const GuidFields& g) {
  UniqueId id;
  StoreBE32(id.data(), g.data1);
  StoreBE16(id.data() + 4, g.data2);
  StoreBE16(id.data() + 6, g.data3);
  for (size_t i = 0; i < g.data4.size(); ++i) id[8 + i] = g.data4[i];
  return id;
}

}  // namespace vhd
