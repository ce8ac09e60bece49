// UUID <-> text, in the platform's 36-character form
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx: Data1, Data2 and Data3 are printed as
// numbers (so their little-endian bytes come out reversed), Data4 byte by byte.
#include <stdlib.h>

#include "win32/errors.h"
#include "win32/rpc.h"

namespace {

constexpr int kUuidTextLength = 36;
constexpr RPC_STATUS kInvalidArgument = 87;  // RPC_S_INVALID_ARG

int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads digits hex digits at text; false if any is not one.
bool ReadHex(const WCHAR* text, int digits, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexValue(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

void WriteHex(uint64_t value, int digits, WCHAR* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<WCHAR>(kDigits[value & 0xF]);
    value >>= 4;
  }
}

}  // namespace

RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid) {
  if (StringUuid == nullptr) return kInvalidArgument;
  UUID nil = {};
  const UUID& id = Uuid != nullptr ? *Uuid : nil;
  WCHAR* text = static_cast<WCHAR*>(malloc((kUuidTextLength + 1) * sizeof(WCHAR)));
  if (text == nullptr) return RPC_S_OUT_OF_MEMORY;
  WriteHex(id.Data1, 8, text);
  text[8] = u'-';
  WriteHex(id.Data2, 4, text + 9);
  text[13] = u'-';
  WriteHex(id.Data3, 4, text + 14);
  text[18] = u'-';
  WriteHex(id.Data4[0], 2, text + 19);
  WriteHex(id.Data4[1], 2, text + 21);
  text[23] = u'-';
  for (int i = 0; i < 6; ++i) WriteHex(id.Data4[2 + i], 2, text + 24 + 2 * i);
  text[kUuidTextLength] = 0;
  *StringUuid = text;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid) {
  if (Uuid == nullptr) return kInvalidArgument;
  if (StringUuid == nullptr) {  // the platform reads a null text as the nil UUID
    *Uuid = UUID{};
    return RPC_S_OK;
  }
  for (int i = 0; i < kUuidTextLength; ++i) {
    if (StringUuid[i] == 0) return RPC_S_INVALID_STRING_UUID;
  }
  if (StringUuid[kUuidTextLength] != 0 || StringUuid[8] != u'-' || StringUuid[13] != u'-' ||
      StringUuid[18] != u'-' || StringUuid[23] != u'-') {
    return RPC_S_INVALID_STRING_UUID;
  }
  uint64_t data1, data2, data3, byte;
  if (!ReadHex(StringUuid, 8, &data1) || !ReadHex(StringUuid + 9, 4, &data2) ||
      !ReadHex(StringUuid + 14, 4, &data3)) {
    return RPC_S_INVALID_STRING_UUID;
  }
  UUID id;
  id.Data1 = static_cast<uint32_t>(data1);
  id.Data2 = static_cast<uint16_t>(data2);
  id.Data3 = static_cast<uint16_t>(data3);
  static const int kByteOffsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(StringUuid + kByteOffsets[i], 2, &byte)) return RPC_S_INVALID_STRING_UUID;
    id.Data4[i] = static_cast<uint8_t>(byte);
  }
  *Uuid = id;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String) {
  if (String == nullptr) return kInvalidArgument;
  free(*String);
  *String = nullptr;
  return RPC_S_OK;
}
