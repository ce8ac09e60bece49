#include "base/reparse_store.h"

#include <errno.h>
#include <sys/xattr.h>

#include <string.h>

#include "base/utf.h"
#include "win32/errors.h"
#include "win32/files.h"

namespace base {
namespace {

// SYMBOLIC_LINK_REPARSE_BUFFER: tag, data length, reserved, then the
// substitute-name offset/length, print-name offset/length (16-bit each),
// a 32-bit flags field, and the name area at byte 20.
constexpr size_t kSymlinkNameArea = 20;
constexpr uint32_t kSymlinkFlagRelative = 1;

void Put16(std::vector<BYTE>* data, size_t offset, uint16_t value) {
  (*data)[offset] = static_cast<BYTE>(value);
  (*data)[offset + 1] = static_cast<BYTE>(value >> 8);
}

void Put32(std::vector<BYTE>* data, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*data)[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace

bool HasStoredReparseData(const std::string& path) {
  ssize_t size = lgetxattr(path.c_str(), kReparseAttribute, nullptr, 0);
  return size > 0;
}

bool SymbolicLinkReparseData(const std::string& target, std::vector<BYTE>* data, DWORD* error) {
  std::u16string print;
  if (!Utf8ToUtf16(target, &print)) {
    *error = ERROR_INVALID_REPARSE_DATA;
    return false;
  }
  const bool absolute = !print.empty() && print[0] == u'/';
  // A Linux link has no NT form to substitute, so both names are the text
  // as written; that also keeps a 259-character link within the 1062
  // bytes readers of reparse data reserve for it.
  const std::u16string& substitute = print;
  const size_t substitute_bytes = substitute.size() * sizeof(char16_t);
  const size_t print_bytes = print.size() * sizeof(char16_t);
  const size_t total = kSymlinkNameArea + substitute_bytes + print_bytes;
  if (total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    *error = ERROR_INVALID_REPARSE_DATA;
    return false;
  }
  data->assign(total, 0);
  Put32(data, 0, IO_REPARSE_TAG_SYMLINK);
  Put16(data, 4, static_cast<uint16_t>(total - 8));
  Put16(data, 8, 0);
  Put16(data, 10, static_cast<uint16_t>(substitute_bytes));
  Put16(data, 12, static_cast<uint16_t>(substitute_bytes));
  Put16(data, 14, static_cast<uint16_t>(print_bytes));
  Put32(data, 16, absolute ? 0 : kSymlinkFlagRelative);
  // Names are stored little-endian, which is this machine's order.
  memcpy(data->data() + kSymlinkNameArea, substitute.data(), substitute_bytes);
  memcpy(data->data() + kSymlinkNameArea + substitute_bytes, print.data(), print_bytes);
  return true;
}

}  // namespace base
