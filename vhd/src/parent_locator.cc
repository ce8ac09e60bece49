#include "parent_locator_codec.h"

#include <cstring>

#include "byte_order.h"
#include "vhd/footer.h"

namespace vhd {

void EncodeParentLocator(const ParentLocator& l, uint8_t* out) {
  StoreBE32(out, l.platform_code);
  StoreBE32(out + 4, l.data_space);
  StoreBE32(out + 8, l.data_length);
  StoreBE32(out + 12, l.reserved);
  StoreBE64(out + 16, l.data_offset);
}

ParentLocator DecodeParentLocator(const uint8_t* in) {
  ParentLocator l;
  l.platform_code = LoadBE32(in);
  l.data_space = LoadBE32(in + 4);
  l.data_length = LoadBE32(in + 8);
  l.reserved = LoadBE32(in + 12);
  l.data_offset = LoadBE64(in + 16);
  return l;
}

Status LocatorReservedBytes(const ParentLocator& l, uint64_t* bytes) {
  if (l.data_space < kSectorSize) {
    *bytes = uint64_t{l.data_space} * kSectorSize;
  } else if (l.data_space % kSectorSize == 0) {
    *bytes = l.data_space;
  } else {
    return kSparseHeaderCorrupt;
  }
  if (*bytes < l.data_length) return kSparseHeaderCorrupt;
  return kOk;
}

std::string EncodeLocatorText(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

Status DecodeLocatorText(const std::string& bytes, std::u16string* text) {
  if (bytes.size() % 2 != 0) return kSparseHeaderCorrupt;
  text->clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
    text->push_back(c);
  }
  for (size_t i = 0; i < text->size(); ++i) {
    char16_t c = (*text)[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text->size() || (*text)[i + 1] < 0xDC00 || (*text)[i + 1] > 0xDFFF) {
        return kSparseHeaderCorrupt;
      }
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return kSparseHeaderCorrupt;
    }
  }
  return kOk;
}

}  // namespace vhd
