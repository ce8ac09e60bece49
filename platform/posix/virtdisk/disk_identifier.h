// A disk identifier between the engine's bytes and the platform's GUID
// record, through the engine's GUID fields (vhd/unique_id.h says how they
// lie in the file).
#pragma once

#include "ktvhd_platform.h"
#include "vhd/unique_id.h"

namespace virtdisk {

inline GUID GuidFromUniqueId(const vhd::UniqueId& id) {
  const vhd::GuidFields f = vhd::GuidFieldsOf(id);
  GUID g;
  g.Data1 = f.data1;
  g.Data2 = f.data2;
  g.Data3 = f.data3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = f.data4[i];
  return g;
}

inline vhd::UniqueId UniqueIdFromGuid(const GUID& g) {
  vhd::GuidFields f;
  f.data1 = g.Data1;
  f.data2 = g.Data2;
  f.data3 = g.Data3;
  for (int i = 0; i < 8; ++i) f.data4[i] = g.Data4[i];
  return vhd::UniqueIdOf(f);
}

}  // namespace virtdisk
