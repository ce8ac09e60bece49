// Finding a differencing image's parent on disk (the order and the error
// ranking are described in chain.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vhd/file.h"
#include "vhd/image.h"

namespace vhd {

// The candidate paths for child's parent, in the order they are tried,
// without duplicates.
Status ParentCandidatePaths(Image& child, std::vector<std::string>* paths);

// Whether candidate is the disk child was made over: the unique id child
// records for its parent, and child's virtual size. kOk, or
// kChildParentIdMismatch or kChildParentSizeMismatch.
// Resolving a parent and re-pointing a child both decide by it.
Status CheckParentCandidate(const Image& child, const Image& candidate);

// Opens child's parent with the given access and lock. `opened` holds the
// levels already in the chain, for cycle detection.
Status ResolveParent(FileSystem& fs, Image& child, FileAccess access, LockMode lock,
                     const std::vector<std::unique_ptr<Image>>& opened,
                     std::unique_ptr<Image>* parent);

}  // namespace vhd
