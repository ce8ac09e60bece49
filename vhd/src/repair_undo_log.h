// The undo file a repair writes before it changes a disk: what the disk
// held in every range the repair overwrites, what the repair puts there,
// and the file's length before and after. All numbers are big-endian.
//
//   off size field
//     0   8  magic "KTVHDUND"
//     8   4  version (1)
//    12   4  record count
//    16   8  the disk's length before the repair
//    24   8  its length after the repair
//    32  16  the unique id of the disk's footer (for people; the bytes
//            themselves identify the disk)
//    48      records, by offset, none overlapping another:
//              8  offset in the disk's file (whole sectors)
//              4  length (whole sectors, at most 1 MiB; the last may
//                 stop short where the file ends)
//              length bytes as the disk held them (zeros past its old end)
//              length bytes as the repair writes them
//   end-4  4  CRC-32 (IEEE) of every byte before it
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vhd/status.h"
#include "vhd/unique_id.h"

namespace vhd {

constexpr uint32_t kUndoLogVersion = 1;
constexpr uint32_t kMaxUndoRecordBytes = 1u << 20;

struct UndoRecord {
  uint64_t offset = 0;
  std::vector<uint8_t> old_bytes;
  std::vector<uint8_t> new_bytes;  // as long as old_bytes
};

struct UndoLog {
  uint64_t old_length = 0;
  uint64_t new_length = 0;
  UniqueId disk_id{};
  std::vector<UndoRecord> records;
};

std::vector<uint8_t> EncodeUndoLog(const UndoLog& log);

// kFileCorrupt unless bytes are exactly one well-formed undo log:
// magic, version, checksum, records in order inside the new length.
Status DecodeUndoLog(const uint8_t* bytes, size_t size, UndoLog* log);

uint32_t Crc32(const uint8_t* bytes, size_t size);

}  // namespace vhd
