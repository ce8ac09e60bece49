// Copying a disk into a new file of another form: a raw image or a VHD
// chain in, a dynamic VHD, a fixed VHD or a raw image out. A chain is
// flattened: the result reads as the chain's top level did. Ranges that
// read as zeros are not written: a dynamic result leaves their blocks
// unallocated, a fixed or raw result leaves holes where the file system
// keeps them.
//
// The result is built under a temporary name beside the destination
// ("DST.converting"), synced, and only then renamed into place without
// replacing anything, so DST is either absent or complete; on failure the
// temporary file is removed.
#pragma once

#include <cstdint>
#include <string>

#include "vhd/env.h"
#include "vhd/footer.h"
#include "vhd/image_signature.h"
#include "vhd/progress.h"
#include "vhd/status.h"

namespace vhd {

enum class ImageFormat {
  kRaw,  // the disk's bytes, nothing else
  kVhd,
};

// The temporary name a conversion to target_path builds its result under
// ("DST.converting"). One left by a conversion that was killed makes the
// next one fail with kFileExists until it is removed.
std::string ConvertTemporaryPath(const std::string& target_path);

// What the source is taken as.
enum class SourceFormat {
  kDetect,  // a VHD by its footer, a raw image when no signature is known
  kRaw,     // its bytes, whatever they are
  kVhd,
};

struct ConvertOptions {
  SourceFormat source_format = SourceFormat::kDetect;
  ImageFormat target_format = ImageFormat::kVhd;
  // VHD results: kDynamic or kFixed.
  DiskType target_type = DiskType::kDynamic;
  // Dynamic results: 0 means 2 MiB.
  uint32_t block_size = 0;
  // A VHD source is read without locks, beside a writer that holds it
  // (what it reads may be changing meanwhile).
  bool share_source = false;
};

struct ConvertResult {
  ImageFormat source_format = ImageFormat::kRaw;
  // What the source's signature says it is; a foreign kind when the
  // conversion was refused for it.
  ImageKind source_kind = ImageKind::kUnknown;
  uint64_t virtual_size = 0;
  // Bytes read as data and written; the rest read as zeros.
  uint64_t data_bytes = 0;
};

// Detected, a file is taken as a VHD when either footer place holds the
// footer cookie, else as a raw image, unless it carries the signature of
// another image format (vhd/image_signature.h): that is refused with
// kNotSupported and result->source_kind naming it, nothing written.
// A raw image's size must be whole sectors, and for a VHD result 3 MiB to
// 2040 GiB: kInvalidParameter otherwise. A VHD source opens with its
// parents, sharing them with other readers.
// kFileExists when target exists (nothing written).
//
// progress counts the source's bytes gone through, its virtual size in
// all; stopped through it, the conversion removes the temporary file and
// returns kOperationAborted, leaving DST absent.
Status ConvertDisk(Env& env, const std::string& source, const std::string& target,
                   const ConvertOptions& options, ConvertResult* result,
                   const ProgressCallback& progress = {});

}  // namespace vhd
