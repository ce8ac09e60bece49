// UUID text conversion (the rpcrt4 part of the platform).
#pragma once

#include "types.h"

typedef LONG RPC_STATUS;
typedef WCHAR* RPC_WSTR;

KTPLAT_BEGIN_DECLS

// 36-character text, lower case, as the platform produces it.
KTPLAT_API RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid);
KTPLAT_API RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid);
KTPLAT_API RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String);

KTPLAT_END_DECLS
