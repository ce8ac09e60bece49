// Changing the virtual size of a fixed or dynamic disk.
//
// Sizes follow the rules of creation: whole sectors from 3 MiB to
// 2040 GiB. The footer's current size, its original size and its geometry
// (recomputed from the new size as creation computes it) change: some
// readers take the original size as the disk's. A differencing disk has
// its parent's size and is refused. For a disk whose readers take the size
// from the geometry (ReadersTakeSizeFromGeometry), the caller picks a size
// the geometry expresses (SizeTheGeometryExpresses) to have them see it.
//
// Growing never moves data the disk reads, except that a dynamic disk
// whose block table has no room for the entries the new size needs moves
// the blocks lying where the longer table goes to the end of the file
// first. Shrinking cuts off nothing that holds data: a sector past the new
// end that does not read as zeros makes the call refuse, naming it; space
// past the new end that reads as zeros is given up (a dynamic disk's
// blocks wholly past it lose their table entries, the file keeps their
// space until a compaction).
//
// Every step is ordered so that a crash leaves a disk that opens with the
// old size or with the new one and reads as before; see resize.cc for the
// orders and their one-sector caveats of fixed disks.
#pragma once

#include <cstdint>

#include "vhd/image.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

struct ResizeResult {
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  // A refused shrink (kResizeWouldTruncateData): the virtual
  // offset of the first sector at or past the new size that holds data.
  uint64_t first_data_offset = 0;
  // Dynamic disks: blocks moved to make room for a longer table, and
  // blocks past a new, smaller end (all zeros) whose entries were cleared.
  uint32_t moved_blocks = 0;
  uint32_t released_blocks = 0;
  uint64_t file_size_before = 0;
  uint64_t file_size_after = 0;
};

// Resizes image, which must be open for writing (kAccessDenied)
// and be fixed or dynamic (a differencing disk: kInvalidType).
// Refusals change nothing:
//   kInvalidParameter  new_size not whole sectors, or under 3 MiB
//   kInvalidSize   new_size over 2040 GiB, or a table that long
//                            cannot be kept (more than 2^32 - 2 blocks)
//   kInvalidState  the saved-state flag is set (the machine's
//                            state was saved with the disk)
//   kResizeWouldTruncateData  data past the new end
//                            (result->first_data_offset says where)
//   kNotSupported      the table must grow over metadata that cannot
//                            move (the header behind the table: a layout
//                            this engine never makes)
// A new size equal to the old one changes nothing. result may be null.
//
// progress counts the bytes of the long parts: what a shrink reads past
// the new end (a fixed disk's range, a dynamic disk's allocated blocks
// there), and what a grow copies (the blocks moved for the longer table)
// and writes (the table's new entries); a fixed disk's grow has none.
// Stopped through it, the resize ends before its first change (while it
// reads) or between two block copies, none of them in use yet, and returns
// kOperationAborted with the disk's old size.
Status ResizeImage(Image& image, uint64_t new_size, ResizeResult* result,
                   const ProgressCallback& progress = {});

}  // namespace vhd
