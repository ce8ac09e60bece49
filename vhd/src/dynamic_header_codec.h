// The dynamic disk header's bytes: 1024 bytes at
// the footer's data offset.
//
//   off size field                   off size field
//     0   8  cookie "cxsparse"         40  16  parent unique id
//     8   8  data offset (all ones)    56   4  parent time stamp
//    16   8  table (BAT) offset        60   4  reserved
//    24   4  header version 1.0        64 512  parent name, UTF-16BE
//    28   4  max table entries        576 192  8 parent locators
//    32   4  block size               768 256  reserved
//    36   4  checksum
#pragma once

#include <cstdint>

#include "vhd/dynamic_header.h"
#include "vhd/status.h"

namespace vhd {

// Writes the 1024 header bytes, checksum included. A parent name longer
// than 256 units is cut (callers keep it shorter).
void EncodeDynamicHeader(const DynamicHeader& header, uint8_t* out);

// Parses and checks what does not depend on the file around it:
//   kSparseHeaderCorrupt              cookie or data offset wrong
//   kSparseHeaderChecksumMismatch    checksum wrong
//   kSparseHeaderUnsupportedVersion  major version other than 1
//   kInvalidBlockSize                 not a power of two in
//                                                [512 B, 256 MiB]
Status DecodeDynamicHeader(const uint8_t* bytes, DynamicHeader* header);

}  // namespace vhd
