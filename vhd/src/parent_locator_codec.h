// Parent locator entries of a differencing disk's dynamic header and the
// path text they point to.
//
// Entry (24 bytes, big-endian): +0 platform code, +4 data space, +8 data
// length in bytes, +12 reserved, +16 absolute file offset of the data.
// Windows codes hold UTF-16LE text without terminator or byte-order mark.
#pragma once

#include <cstdint>
#include <string>

#include "vhd/parent_locator.h"
#include "vhd/status.h"

namespace vhd {

void EncodeParentLocator(const ParentLocator& locator, uint8_t* out);
ParentLocator DecodeParentLocator(const uint8_t* in);

// The bytes an entry reserves in the file. Writers disagree on the unit of
// the data space field; as blktap reads it, a value below 512 counts
// sectors and a multiple of 512 counts bytes. Anything else, or a space
// smaller than the data length, is kSparseHeaderCorrupt.
Status LocatorReservedBytes(const ParentLocator& locator, uint64_t* bytes);

// UTF-16LE locator text <-> UTF-8. The decoder refuses odd lengths and
// invalid UTF-16 (kSparseHeaderCorrupt).
std::string EncodeLocatorText(const std::u16string& text);
Status DecodeLocatorText(const std::string& bytes, std::u16string* text);

}  // namespace vhd
