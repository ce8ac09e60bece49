// UUID text conversion (the rpcrt4 part of the platform).
#pragma once

#include "types.h"

typedef LONG RPC_STATUS;
typedef WCHAR* RPC_WSTR;

KTVHD_PLATFORM_BEGIN_DECLS

// 36-character text, lower case, as the platform produces it.
KTVHD_PLATFORM_API RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid);
KTVHD_PLATFORM_API RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid);
KTVHD_PLATFORM_API RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String);

KTVHD_PLATFORM_END_DECLS
