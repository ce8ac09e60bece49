// A disk identifier between its on-disk bytes and the platform's GUID
// record. Microsoft's writers store a GUID with its first three fields
// big-endian (a version-4 GUID shows its version nibble in byte 6 of the
// file), so Data1 = BE32(bytes 0-3), Data2 = BE16(4-5), Data3 = BE16(6-7),
// Data4 = bytes 8-15. The GUID's text then equals the file-order text that
// independent readers (vhdiinfo) print.
#pragma once

#include "ktvhd_platform.h"
#include "vhd/byte_order.h"
#include "vhd/unique_id.h"

namespace ktvirtdisk {

inline GUID GuidFromUniqueId(const vhd::UniqueId& id) {
  GUID g;
  g.Data1 = vhd::LoadBE32(id.data());
  g.Data2 = vhd::LoadBE16(id.data() + 4);
  g.Data3 = vhd::LoadBE16(id.data() + 6);
  for (int i = 0; i < 8; ++i) g.Data4[i] = id[8 + i];
  return g;
}

inline vhd::UniqueId UniqueIdFromGuid(const GUID& g) {
  vhd::UniqueId id;
  vhd::StoreBE32(id.data(), g.Data1);
  vhd::StoreBE16(id.data() + 4, g.Data2);
  vhd::StoreBE16(id.data() + 6, g.Data3);
  for (int i = 0; i < 8; ++i) id[8 + i] = g.Data4[i];
  return id;
}

}  // namespace ktvirtdisk
