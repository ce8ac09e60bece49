// What the merge and compaction tests build and check: chains of levels
// named in one folder, whole-disk views, and the raw state of image files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vhd/footer.h"

namespace vhd_test {

// Creates a differencing disk over parent with the given block size (0: the
// default) and closes it.
void MakeChildWithBlockSize(const std::string& path, const std::string& parent,
                            uint32_t block_size);

// Every byte the disk at path reads (with its parents).
std::vector<uint8_t> DiskView(const std::string& path);
// The same without taking the image locks, as a reader beside a writer
// (an attachment's server) sees it.
std::vector<uint8_t> DiskViewUnlocked(const std::string& path);

// Index of the first sector of `now` that equals neither `before` nor
// `after` there, or -1 when every sector is one of the two.
int64_t FirstSectorNeitherOldNorNew(const std::vector<uint8_t>& now,
                                    const std::vector<uint8_t>& before,
                                    const std::vector<uint8_t>& after);

// Empty when the image file has a valid footer at its end and, for a
// sparse image, a byte-identical valid copy at offset 0; otherwise what is
// wrong. Reads the raw file, without the engine's repairs.
std::string FooterProblems(const std::string& path);

// The allocated blocks of a sparse image: file offset of each (bitmap
// first), indexed by block; UINT64_MAX for the unallocated ones.
std::vector<uint64_t> BlockOffsets(const std::string& path);

// Copies the named files from one folder into another.
void CopyFiles(const std::string& from, const std::string& to,
               const std::vector<std::string>& names);

}  // namespace vhd_test
